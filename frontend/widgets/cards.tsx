// The second-generation home's unlock card (one state card for the phone's
// sheet or the lock) and the vault list's header with its chips.
import type { ReactNode } from 'react';
import type { SheetModel } from '../screens/overlays';
import { merge_classes } from './classes';
import { CircleX, LoaderCircle, Lock, Plus, Smartphone } from './icons';
import { FOCUS_RING } from './sidebar';

export type StateTone = 'primary' | 'neutral' | 'danger';

export interface CardAction { label: string; run(): void; primary?: boolean; icon?: ReactNode }

export interface StateCardProps {
  state: string;
  role: 'alert' | 'status' | undefined;
  busy?: boolean;
  tone: StateTone;
  icon: ReactNode;
  title: string;
  lines: string[];
  strong?: string | null;
  waiting?: string | null;
  actions: CardAction[];
  aside?: ReactNode;
}

const FRAMES: Record<StateTone, { frame: string; tile: string }> = {
  primary: { frame: 'border-2 border-v-primary/35 bg-v-primary-soft', tile: 'bg-v-surface text-v-primary' },
  neutral: { frame: 'border border-v-border bg-v-surface', tile: 'bg-v-warning-soft text-v-warning' },
  danger: { frame: 'border-2 border-v-danger/35 bg-v-danger-soft', tile: 'bg-v-surface text-v-danger' },
};

export function StateCard(p: StateCardProps) {
  const f = FRAMES[p.tone];
  return (
    <article data-state={p.state} role={p.role} aria-busy={p.busy || undefined} className={merge_classes('flex items-start gap-4 rounded-v-lg p-5 text-v-text', f.frame)}>
      <span className={merge_classes('flex size-12 flex-none items-center justify-center rounded-v-md', f.tile)}>{p.icon}</span>
      <div className="flex min-w-0 flex-1 flex-col gap-1.5">
        <h2 className="font-[family-name:var(--v-font-display)] text-[20px] leading-7 font-bold">{p.title}</h2>
        {p.lines.filter((l) => l).map((l, i) => <p key={i} className="max-w-[72ch] text-sm text-v-muted">{l}</p>)}
        {p.strong && <p className="text-sm font-bold">{p.strong}</p>}
        <div className="mt-2 flex flex-wrap items-center gap-3">
          {p.waiting && (
            <span className="flex items-center gap-2 text-sm text-v-muted">
              <LoaderCircle size={16} aria-hidden="true" className="animate-spin motion-reduce:animate-none" />{p.waiting}
            </span>
          )}
          {p.actions.map((a) => (
            <button
              key={a.label} type="button" onClick={a.run}
              className={merge_classes(
                'flex h-10 items-center gap-2 rounded-v-md px-4 text-sm font-semibold',
                a.primary ? 'bg-v-primary text-v-on-primary hover:opacity-90' : 'border border-v-control bg-v-surface text-v-text hover:bg-v-sunken',
                FOCUS_RING,
              )}
            >{a.icon}{a.label}</button>
          ))}
        </div>
      </div>
      {p.aside}
    </article>
  );
}

/** The phone's sheet as the overlay shows it, with its two actions. */
export interface UnlockSheet extends SheetModel {
  retry(): void;
  cancel(): void;
}

export interface UnlockCardProps {
  sheet: UnlockSheet | null;
  locked: { lines: [string, string]; blocked: string | null; unlock(): void } | null;
}

export function UnlockCard({ sheet, locked }: UnlockCardProps) {
  if (sheet && (sheet.refused || sheet.error !== null)) {
    return (
      <StateCard
        state="unlock-refused" role="alert" tone="danger" icon={<CircleX size={24} aria-hidden="true" />}
        title={sheet.refused ? 'Refused on your phone' : 'That did not work'}
        lines={[sheet.refused ? 'Nothing was shown or copied.' : sheet.error ?? '']}
        actions={[{ label: 'Try again', run: sheet.retry, primary: true }, { label: 'Close', run: sheet.cancel }]}
      />
    );
  }
  if (sheet) {
    return (
      <StateCard
        state={sheet.number ? 'confirm' : 'unlock'} role="status" busy={!sheet.number} tone="primary" icon={<Smartphone size={24} aria-hidden="true" />}
        title={sheet.title} lines={[sheet.why]} strong={sheet.text || null}
        waiting={sheet.number || sheet.text ? 'Waiting for your phone…' : 'Asking your vault…'}
        actions={[{ label: 'Cancel', run: sheet.cancel }]}
        aside={sheet.number && (
          <aside data-unlock-number="" className="flex w-[176px] flex-none flex-col items-center gap-1 text-center">
            <span aria-hidden="true" className="text-[56px] leading-none font-bold text-v-primary tabular-nums">{sheet.number}</span>
            <span className="sr-only">The number is {sheet.number}</span>
            <span className="text-xs font-semibold text-v-muted uppercase">match on phone</span>
            <span className="text-xs text-v-muted">This computer never approves anything.</span>
          </aside>
        )}
      />
    );
  }
  if (locked) {
    const [first, second] = locked.lines;
    return (
      <StateCard
        state="locked" role={undefined} tone="neutral" icon={<Lock size={24} aria-hidden="true" />} title="Your vault is locked"
        lines={[first, locked.blocked ? `${second} ${locked.blocked}` : second]}
        actions={locked.blocked ? [] : [{ label: 'Unlock with my phone', run: locked.unlock, primary: true, icon: <Smartphone size={18} aria-hidden="true" /> }]}
      />
    );
  }
  return null;
}

export interface Chip { key: string; label: string; count: number | null }

export function ChipRow({ label, chips, current, onPick }: { label: string; chips: Chip[]; current: string; onPick(key: string): void }) {
  return (
    <div role="group" aria-label={label} data-chip-row="" className="flex flex-wrap gap-2">
      {chips.map((c) => {
        const on = c.key === current;
        return (
          <button
            key={c.key} type="button" aria-pressed={on} onClick={() => onPick(c.key)}
            className={merge_classes(
              'flex h-8 items-center gap-1.5 rounded-v-pill border border-v-border bg-v-surface px-3 text-[13px] font-medium hover:bg-v-sunken',
              on && 'border-v-primary bg-v-primary-soft text-v-on-primary-soft hover:bg-v-primary-soft',
              FOCUS_RING,
            )}
          >
            {c.label}
            {c.count !== null && <span className={merge_classes('tabular-nums', !on && 'text-v-muted')}>{c.count}</span>}
          </button>
        );
      })}
    </div>
  );
}

export interface VidorHeaderProps {
  title: string;
  chips: Chip[];
  current: string;
  pick(key: string): void;
  add: { run(): void; disabled: boolean; title: string; label: string };
}

export function VidorHeader({ title, chips, current, pick, add }: VidorHeaderProps) {
  return (
    <div data-v2-vault-header="" className="flex flex-col gap-3 px-4 pt-4 pb-3">
      <div className="flex items-center gap-3">
        <h1 className="min-w-0 flex-1 truncate text-2xl font-bold">{title}</h1>
        <button
          type="button" data-v2-new="" onClick={add.run} disabled={add.disabled} title={add.title}
          className={merge_classes('flex h-10 flex-none items-center gap-2 rounded-v-md bg-v-primary px-4 text-sm font-semibold text-v-on-primary hover:opacity-90 disabled:opacity-50', FOCUS_RING)}
        ><Plus size={18} aria-hidden="true" />{add.label}</button>
      </div>
      <ChipRow label="Show" chips={chips} current={current} onPick={pick} />
    </div>
  );
}
