// The second-generation side bar: the profile summary with its switcher, the
// nav list of groups and entries, and the account block at the bottom.
import { useState, type KeyboardEvent, type ReactNode, type Ref } from 'react';
import type { Scope } from '../logic/items';
import { translate_v2 } from '../ui/catalogue';
import { merge_classes } from './classes';
import { DomSlot } from './slot';
import { ChevronsUpDown, UserRound, navIcon } from './icons';
import { nav_is_current, navEntryName, type NavEntry, type NavGroup } from './nav';

export const FOCUS_RING = 'focus-visible:outline-2 focus-visible:outline-offset-2 focus-visible:outline-v-focus';

export interface NavListProps { groups: NavGroup[]; label: string; isCurrent(e: NavEntry): boolean; onPick(e: NavEntry): void }

export function NavList({ groups, label, isCurrent, onPick }: NavListProps) {
  return (
    <nav data-v2-nav="" aria-label={label} className="flex flex-col gap-4">
      {groups.map((g) => (
        <div key={g.key} className="flex flex-col gap-0.5">
          {g.label !== null && <h3 className="px-3 pb-1 text-[12.5px] font-semibold tracking-wide text-v-muted uppercase">{g.label}</h3>}
          <ul className="flex flex-col gap-0.5">
            {g.entries.map((e) => {
              const current = isCurrent(e);
              const Icon = navIcon(e.icon);
              return (
                <li key={e.key}>
                  <button
                    type="button" data-nav={e.key} aria-current={current ? 'page' : undefined} aria-label={navEntryName(e)}
                    onClick={() => onPick(e)}
                    className={merge_classes(
                      'relative flex h-9 w-full items-center gap-3 rounded-v-sm px-3 text-left text-sm text-v-text hover:bg-v-sunken',
                      current && 'bg-v-primary-soft font-semibold text-v-on-primary-soft hover:bg-v-primary-soft',
                      FOCUS_RING,
                    )}
                  >
                    {current && <span aria-hidden="true" className="absolute top-1.5 bottom-1.5 left-0 w-[3px] rounded-full bg-v-primary" />}
                    <Icon size={18} strokeWidth={current ? 2.25 : 1.9} aria-hidden="true" />
                    <span className="min-w-0 flex-1 truncate" title={e.label}>{e.label}</span>
                    {e.value !== null && <span className="text-xs text-v-muted tabular-nums">{e.value}</span>}
                  </button>
                </li>
              );
            })}
          </ul>
        </div>
      ))}
    </nav>
  );
}

export interface ProfileSummaryProps {
  title: string;
  detail: string;
  onClick(): void;
  expanded: boolean;
  glyph?: ReactNode;
  haspopup?: boolean | 'menu' | 'dialog';
  label?: string;
  controls?: string;
  buttonRef?: Ref<HTMLButtonElement>;
  onKeyDown?(e: KeyboardEvent<HTMLButtonElement>): void;
}

export function ProfileSummary(p: ProfileSummaryProps) {
  return (
    <button
      type="button" ref={p.buttonRef} data-profile-summary="" data-workspace-face="" onClick={p.onClick} onKeyDown={p.onKeyDown}
      aria-expanded={p.expanded} aria-haspopup={p.haspopup} aria-label={p.label} aria-controls={p.controls}
      className={merge_classes('flex w-full items-center gap-3 rounded-v-md border border-v-border bg-v-surface p-2 text-left hover:bg-v-sunken', FOCUS_RING)}
    >
      {p.glyph ?? (
        <span className="flex size-8 flex-none items-center justify-center rounded-full bg-v-accent-soft text-v-accent">
          <UserRound size={18} aria-hidden="true" />
        </span>
      )}
      <span className="flex min-w-0 flex-1 flex-col">
        <span data-workspace-title="" className="truncate text-sm font-semibold">{p.title}</span>
        <span data-workspace-detail="" className="truncate text-xs text-v-muted">{p.detail}</span>
      </span>
      <ChevronsUpDown size={16} aria-hidden="true" className="text-v-muted" />
    </button>
  );
}

export interface SidebarProps {
  groups: NavGroup[];
  view: string;
  scope: Scope;
  profile: { title: string; detail: string } | null;
  switcher: Node | null;
  account: Node | null;
  pick(e: NavEntry): void;
}

export function Sidebar({ groups, view, scope, profile, switcher, account, pick }: SidebarProps) {
  const [open, setOpen] = useState(false);
  return (
    <div data-v2-sidebar="" className="flex h-full min-h-0 flex-col gap-3 p-3">
      {profile && (
        <div className="flex flex-col gap-2">
          <ProfileSummary title={profile.title} detail={profile.detail} expanded={open} onClick={() => setOpen(!open)} controls="v2-switcher" />
          {open && <div id="v2-switcher"><DomSlot node={switcher} /></div>}
        </div>
      )}
      <div className="min-h-0 flex-1 overflow-y-auto">
        <NavList groups={groups} label={translate_v2('account.vidor.v2.nav.label')} isCurrent={(e) => nav_is_current(e, view, scope)} onPick={pick} />
      </div>
      <DomSlot node={account} />
    </div>
  );
}
