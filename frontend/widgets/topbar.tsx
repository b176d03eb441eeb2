// The second-generation top bar: the search field the controller owns, the
// sync control, the lock pill, the waiting bell and the account menu.
import { useEffect, useId, useRef, useState, type ReactNode } from 'react';
import { translate_v2 } from '../ui/catalogue';
import { merge_classes } from './classes';
import { DomSlot } from './slot';
import { Bell, ChevronDown, EyeOff, Lock, LockOpen, Search } from './icons';
import { FOCUS_RING } from './sidebar';

export type LockTone = 'verified' | 'unlocked' | 'hidden' | 'locked';

export interface LockPillProps {
  tone: LockTone;
  text: string;
  action?: { label: string; icon: 'unlock' | 'lock'; onClick(): void; disabled?: boolean; title?: string } | null;
  status?: string;
  wide?: 'lg' | 'xl' | 'always';
}

const TONES: Record<LockTone, { cls: string; Icon: typeof Lock }> = {
  verified: { cls: 'bg-v-success-soft text-v-success', Icon: LockOpen },
  unlocked: { cls: 'bg-v-success-soft text-v-success', Icon: LockOpen },
  hidden: { cls: 'bg-v-sunken text-v-text', Icon: EyeOff },
  locked: { cls: 'bg-v-warning-soft text-v-warning', Icon: Lock },
};

export function LockPill({ tone, text, action, status, wide = 'lg' }: LockPillProps) {
  const { cls, Icon } = TONES[tone];
  const words = wide === 'lg' ? 'hidden lg:inline' : wide === 'xl' ? 'sr-only xl:not-sr-only' : '';
  const divider = wide === 'lg' ? 'hidden lg:block' : wide === 'xl' ? 'hidden xl:block' : '';
  const ActionIcon = action?.icon === 'unlock' ? LockOpen : Lock;
  return (
    <div data-lock-pill={tone} title={text} className={merge_classes('flex h-9 flex-none items-center gap-2 rounded-v-pill pr-1 pl-3 text-[13px] font-medium whitespace-nowrap', cls)}>
      <Icon size={16} aria-hidden="true" />
      <span className={merge_classes('tabular-nums', words)}>{text}</span>
      <span aria-hidden="true" className={merge_classes('h-4 w-px bg-current opacity-30', divider)} />
      {action && (
        <button
          type="button" onClick={action.onClick} disabled={action.disabled} title={action.title}
          className={merge_classes('flex h-7 items-center gap-1.5 rounded-v-pill px-2.5 text-[13px] font-semibold hover:bg-v-surface/60 disabled:opacity-50', FOCUS_RING)}
        >
          <ActionIcon size={14} aria-hidden="true" />{action.label}
        </button>
      )}
      <span role="status" className="sr-only">{status ?? ''}</span>
    </div>
  );
}

export function WaitingBell({ label, count, onClick }: { label: string; count: number | null; onClick(): void }) {
  return (
    <button
      type="button" data-waiting-bell={count ?? ''} aria-label={label} title={label} onClick={onClick}
      className={merge_classes('relative flex size-10 flex-none items-center justify-center rounded-v-md text-v-muted hover:bg-v-sunken', FOCUS_RING)}
    >
      <Bell size={20} aria-hidden="true" />
      {count !== null && count > 0 && (
        <span aria-hidden="true" className="absolute -top-0.5 -right-0.5 flex h-[18px] min-w-[18px] items-center justify-center rounded-full bg-v-danger px-1 text-[11px] font-bold text-v-on-danger">
          {count > 9 ? '9+' : count}
        </span>
      )}
    </button>
  );
}

export function Avatar({ initials, size = 'md' }: { initials: string; size?: 'sm' | 'md' }) {
  return (
    <span aria-hidden="true" className={merge_classes(
      'flex flex-none items-center justify-center bg-v-primary-soft font-bold text-v-on-primary-soft',
      size === 'sm' ? 'size-8 rounded-full text-[12px]' : 'size-10 rounded-v-md text-[15px]',
    )}>{initials}</span>
  );
}

export interface AccountMenuProps { label: string; face: ReactNode; children(close: () => void): ReactNode }

export function AccountMenu({ label, face, children }: AccountMenuProps) {
  const [open, setOpen] = useState(false);
  const id = useId();
  const wrap = useRef<HTMLDivElement>(null);
  const btn = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (!open) return;
    const down = (e: MouseEvent) => { if (wrap.current && !wrap.current.contains(e.target as Node)) setOpen(false); };
    document.addEventListener('mousedown', down);
    return () => document.removeEventListener('mousedown', down);
  }, [open]);
  const close = () => setOpen(false);
  return (
    <div ref={wrap} className="relative flex-none" onKeyDown={(e) => {
      if (e.key !== 'Escape' || !open) return;
      // The menu's Escape is its own: the window's overlay handling never sees it.
      e.stopPropagation();
      e.preventDefault();
      setOpen(false);
      btn.current?.focus();
    }}>
      <button
        ref={btn} type="button" data-account-menu="" aria-expanded={open} aria-controls={id} aria-label={label} onClick={() => setOpen(!open)}
        className={merge_classes('flex h-10 items-center gap-1 rounded-v-pill pr-1.5 pl-1 hover:bg-v-sunken', FOCUS_RING)}
      >
        {face}
        <ChevronDown size={16} aria-hidden="true" className="text-v-muted" />
      </button>
      <div
        id={id} role="menu" aria-label={label} hidden={!open}
        className="absolute top-12 right-0 z-30 flex w-[320px] max-w-[calc(100vw-2rem)] flex-col gap-1 rounded-v-lg border border-v-border bg-v-raised p-2 shadow-v-2"
      >
        {open && children(close)}
      </div>
    </div>
  );
}

export interface MenuItemProps { label: string; onClick?: (() => void) | null; danger?: boolean; close(): void }

export function MenuItem({ label, onClick, danger, close }: MenuItemProps) {
  return (
    <button
      type="button" role="menuitem" disabled={!onClick} onClick={() => { close(); onClick?.(); }}
      className={merge_classes('flex h-9 w-full items-center rounded-v-sm px-3 text-left text-sm hover:bg-v-sunken disabled:opacity-50', danger && 'text-v-danger', FOCUS_RING)}
    >{label}</button>
  );
}

export interface TopBarProps {
  search: Node | null;
  shortcut: string;
  sync: Node | null;
  lock: { locked: boolean; text: string; blocked: string | null; lock(): void; unlock(): void };
  waiting: { count: number; open(): void };
  person: { name: string; detail: string; initials: string } | null;
  menu: { profile?: (() => void) | null; settings?: (() => void) | null; lock?: (() => void) | null; signOut?: (() => void) | null };
}

export function TopBar({ search, shortcut, sync, lock, waiting, person, menu }: TopBarProps) {
  const t = (k: string, p?: Record<string, unknown>) => translate_v2(`account.vidor.v2.${k}`, p);
  const pillAction = lock.locked
    ? { label: 'Unlock', icon: 'unlock' as const, onClick: lock.unlock, disabled: lock.blocked !== null, title: lock.blocked ?? 'Unlock with my phone' }
    : { label: t('lock.now'), icon: 'lock' as const, onClick: lock.lock };
  const label = t('account.menu');
  return (
    <div data-v2-topbar="" className="flex h-16 items-center gap-3 border-b border-v-border bg-v-surface px-4">
      <div role="search" data-command-field="" className="relative flex min-w-0 max-w-[36rem] flex-[1_1_36rem] items-center">
        <Search size={18} aria-hidden="true" className="pointer-events-none absolute left-3 text-v-muted" />
        <DomSlot node={search} className="min-w-0 flex-1" />
        <kbd className="pointer-events-none absolute right-3 hidden rounded-v-sm border border-v-border px-1.5 text-[11px] text-v-muted sm:block">{shortcut}</kbd>
      </div>
      <span className="flex-1" />
      <DomSlot node={sync} />
      <LockPill tone={lock.locked ? 'locked' : 'unlocked'} text={lock.text} action={pillAction} wide="always" />
      <WaitingBell label={waiting.count > 0 ? t('waiting.some', { count: waiting.count }) : t('waiting.none')} count={waiting.count} onClick={waiting.open} />
      <AccountMenu label={label} face={<Avatar size="sm" initials={person ? person.initials : '··'} />}>
        {(close) => (
          <>
            {person && (
              <div className="flex items-center gap-3 p-2">
                <Avatar initials={person.initials} />
                <div className="flex min-w-0 flex-col">
                  <span className="truncate text-sm font-semibold">{person.name}</span>
                  <span className="truncate text-xs text-v-muted">{person.detail}</span>
                </div>
              </div>
            )}
            <hr className="my-1 border-t border-v-border" />
            <MenuItem label={t('account.profile')} onClick={menu.profile} close={close} />
            <MenuItem label={t('nav.settings')} onClick={menu.settings} close={close} />
            <MenuItem label={t('lock.now')} onClick={menu.lock} close={close} />
            <hr className="my-1 border-t border-v-border" />
            <MenuItem label="Sign out of this computer" onClick={menu.signOut} danger close={close} />
          </>
        )}
      </AccountMenu>
    </div>
  );
}
