// The settings screen's frame with its Updates and About tabs, which are
// also what the window offers before this computer is connected. The other
// tabs (Account, Security, Share history) draw through `extraTabs`.
import type { ReleaseView } from '../logic/update-manifest';
import { icon } from '../ui/icons';
import { LOGO_SIZES, button, element, logo, notice, replace_children, spinner, type Child } from '../ui/kit';

export type SettingsTab = 'account' | 'security' | 'history' | 'updates' | 'about';

export type UpdatePane =
  | { phase: 'idle' } | { phase: 'checking' } | { phase: 'offline' } | { phase: 'invalid' }
  | { phase: 'view'; view: ReleaseView; pub_date?: string };

export interface SettingsModel {
  tab: SettingsTab;
  tabs: SettingsTab[];
  version: string;
  systemName: string;
  feedHost: string;
  tierLabel: string;
  connection: string;
  connectionHost: string;
  unsupported: string | null;
  updateDot: boolean;
  pane: UpdatePane;
  message: string | null;
}

export interface SettingsActions {
  tab(t: SettingsTab): void;
  check(): void;
  install(view: ReleaseView): void;
  download(url: string): void;
}

const TAB_LABELS: Record<SettingsTab, [string, string]> = {
  account: ['Account', 'user'], security: ['Security', 'lock'], history: ['Share history', 'share'],
  updates: ['Updates', 'download'], about: ['About', 'info'],
};
const ORDER: SettingsTab[] = ['account', 'security', 'history', 'updates', 'about'];

/** Decimal megabytes with one decimal. */
export function megabytes(bytes: number): string {
  return `${(Math.round(bytes / 100_000) / 10).toFixed(1)} MB`;
}

const srow = (label: string, detail: Child, right: Child = null) =>
  element('div', { class: 'srow' }, element('div', { class: 'grow min0' }, element('div', { class: 'strong' }, label), element('div', { class: 'd' }, detail)), right);

function updatePane(m: SettingsModel, a: SettingsActions): Child {
  const pane = m.pane;
  switch (pane.phase) {
    case 'idle': return null;
    case 'checking': return element('p', { class: 'foot row-c' }, spinner(), 'Checking for updates…');
    case 'offline': return notice('warn', 'alert', null, 'Could not reach the update server. Try again later.');
    case 'invalid': return notice('warn', 'alert', null, 'The update information was not valid, so nothing was installed.');
    case 'view': {
      const v = pane.view;
      if (v.state === 'current') return element('p', { class: 'upd' }, `You have the latest version (${v.version}).`);
      const date = pane.pub_date && !Number.isNaN(Date.parse(pane.pub_date)) ? new Date(pane.pub_date).toLocaleDateString() : null;
      return element('div', { class: 'card updbox' },
        element('p', { class: 'strong' }, v.state === 'required'
          ? `This version is no longer supported. Update to ${v.version} to keep using Quorel Vidor.`
          : `Quorel Vidor ${v.version} is available (${megabytes(v.size)}).`),
        date ? element('p', { class: 'muted' }, `Released ${date} · ${megabytes(v.size)}`) : null,
        v.notes ? [element('h4', null, 'What’s new'), element('p', { class: 'notes' }, v.notes)] : null,
        element('div', { class: 'btns' },
          button(v.self_update ? 'Download and restart' : 'Download and install', 'primary', () => a.install(v), { icon: 'download' }),
          button(`Download ${v.version}`, 'ghost', () => a.download(v.download_url), { icon: 'link' })),
        element('p', { class: 'foot' }, v.self_update
          ? '“Download and restart” installs it here after checking Quorel’s signature. “Download” opens the installer in your browser — it always works, on every system.'
          : 'A .deb install: the file is downloaded, its SHA-256 checked, then handed to Ubuntu’s software installer.'));
    }
  }
}

function updatesTab(m: SettingsModel, a: SettingsActions): Child[] {
  return [
    element('h3', { class: 't-headline' }, 'Updates'),
    m.unsupported ? notice('danger', 'alert', 'This version is no longer supported',
      `Update to ${m.unsupported} to keep using Quorel Vidor. Your vault does not unlock until you do.`) : null,
    element('div', { class: 'card rows' },
      srow('Current version', `Quorel Vidor ${m.version} · ${m.systemName}`,
        button('Check for updates', 'outline sm', a.check, { icon: 'refresh', disabled: m.pane.phase === 'checking' })),
      srow('Checked automatically', 'At start and every 4 hours. A new version downloads in the background and a banner asks you to restart — it never restarts on its own.'),
      srow('Where updates come from', `${m.feedHost} — ${m.tierLabel}’s download host. Every update is checked against Quorel’s signing key before it installs.`)),
    updatePane(m, a),
    m.message ? element('p', { class: 'err', role: 'alert' }, m.message) : null,
  ];
}

function aboutTab(m: SettingsModel): Child[] {
  return [element('div', { class: 'about' },
    logo(LOGO_SIZES.about, 'Quorel Vidor'),
    element('h2', { class: 't-display' }, 'Quorel Vidor'),
    element('p', { class: 'muted' }, `Version ${m.version} · ${m.systemName}`),
    element('p', { class: 'lead' }, 'Your Quorel vault on this computer: search, copy with your phone’s approval, one-time codes and the generator.'),
    element('div', { class: 'card rows' },
      srow(m.connection, m.connectionHost),
      srow('Updates', m.feedHost),
      srow('Build', `${m.tierLabel} build · signed for updates with Quorel’s own key`)),
    element('p', { class: 'foot centre' }, 'Made for people who keep their secrets in one place. Inter is used under the SIL Open Font License.'))];
}

export function settings_screen(
  host: HTMLElement, m: SettingsModel, a: SettingsActions, right: Child,
  extraTabs: Partial<Record<SettingsTab, () => Child>> = {},
): void {
  const tabs = ORDER.filter((t) => m.tabs.includes(t));
  const body = m.tab === 'updates' ? updatesTab(m, a) : m.tab === 'about' ? aboutTab(m) : extraTabs[m.tab]?.() ?? null;
  replace_children(host,
    element('div', { class: 'toolbar' }, element('h2', { class: 't-headline row-c' }, icon('settings', 20), 'Settings'), element('span', { class: 'grow' }), right),
    element('div', { class: 'set' },
      element('nav', { class: 'setnav', 'aria-label': 'Settings' }, tabs.map((t) => element('button', {
        type: 'button', class: 'nl', 'aria-current': t === m.tab ? 'true' : null, onclick: () => a.tab(t),
      }, icon(TAB_LABELS[t][1], 18), element('span', { class: 'grow' }, TAB_LABELS[t][0]),
      t === 'updates' && m.updateDot ? element('span', { class: 'dotc tone-warning', 'aria-hidden': 'true' }) : null))),
      element('div', { class: 'setbody' }, body)));
}
