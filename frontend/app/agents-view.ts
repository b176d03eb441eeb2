// Draws the agents' state into the window: the agents section, the consent
// overlay, the agent prompt and the tap banner, and runs the two dialogs of
// an item's detail (send to a server, let an agent use it) in the
// `send-to-server` element.
import { agentsPage } from '../logic/agents';
import { readGrants } from '../logic/consent';
import { sendRequest, serverLogins, type SendOutcome } from '../logic/server-access';
import { claudeHttpLine, mcpAddress } from '../logic/tier';
import { agents_screen } from '../screens/agents';
import { agent_prompt_overlay, tap_banner } from '../screens/agent-prompt';
import { consent_overlay } from '../screens/consent';
import { send_to_server_dialog, share_dialog, type DialogHandle } from '../screens/send-to-server';
import type { Child } from '../ui/kit';
import { errorText, type Controller } from './controller';

const isObject = (v: unknown): v is Record<string, any> => !!v && typeof v === 'object' && !Array.isArray(v);


export class AgentsView {
  private dialog: DialogHandle | null = null;

  constructor(private readonly c: Controller) {}

  get address(): string {
    const mcp = (this.c.vault.answer as Record<string, unknown>).mcp;
    return mcpAddress(this.c.tier, isObject(mcp) ? mcp.server_url : undefined);
  }

  /** Copies a text that is not a secret (an address, a command line). */
  async copy(text: string, what: string): Promise<void> {
    try {
      const clip = this.c.doc.defaultView?.navigator.clipboard;
      if (clip?.writeText) await clip.writeText(text);
      else await this.c.bridge.clipboardCopySecret(text, 120);
      this.c.showToast({ text: `Copied the ${what}.`, tone: 'ok' }, 4);
    } catch (e) {
      this.c.showToast({ text: errorText(e), tone: 'warn' }, 6);
    }
  }

  private open(url: string): void {
    void this.c.bridge.openExportPage(url).catch((e) => this.c.showToast({ text: errorText(e), tone: 'warn' }, 6));
  }

  drawSection(main: HTMLElement, right: Child): void {
    const c = this.c;
    agents_screen(main, {
      address: this.address, serverAccess: c.words.serverAccess, claudeRemoteLine: claudeHttpLine(c.tier, this.address), ui: c.agentsUi,
    }, {
      copy: (text, what) => void this.copy(text, what),
      review: (id) => void c.agentsUi.openConsent(id),
      agentToolsSetting: () => { c.settingsUi.tab = 'security'; c.goToSection('settings'); },
      editOnWeb: () => this.open(agentsPage(c.tier)),
      manage: () => c.openConsolePage('/account/agents'),
    }, right);
  }

  drawOverlays(): void {
    const c = this.c;
    const ui = c.agentsUi;
    consent_overlay(c.el.consent, ui.consent, {
      draft: (next, applied) => ui.setDraft(next, applied),
      filter: (next) => ui.setFilter(next),
      approve: () => void ui.approve(),
      deny: () => void ui.deny(),
      close: () => ui.closeConsent(),
      openInBrowser: () => void ui.openInBrowser(),
    });
    agent_prompt_overlay(c.el['agent-prompt'], ui.prompt, { allow: () => void ui.answerPrompt(true), deny: () => void ui.answerPrompt(false) });
    tap_banner(c.el['agent-tap'], ui.tap);
  }

  tap(text: string | null): void {
    this.dialog?.tap?.(text);
  }

  private closeDialog(): void {
    this.dialog?.close();
    this.dialog = null;
  }

  sendToServer(item: { id: string; title?: string }): void {
    const c = this.c;
    this.closeDialog();
    const servers = c.vault.answer.items.filter((i): i is Record<string, any> => isObject(i) && i.item_type === 'server' && typeof i.id === 'string');
    const handle = send_to_server_dialog(c.el['send-to-server'], {
      title: item.title ?? '',
      servers: servers.map((s) => ({ id: s.id, title: typeof s.title === 'string' ? s.title : s.id })),
      logins: async (serverId) => {
        const session = c.lock.status().locked ? null : c.lock.peek();
        const client = c.vault.client;
        if (!session || !client) return [];
        const answer = await client.revealField(session, serverId, 'logins');
        const server = servers.find((s) => s.id === serverId);
        return serverLogins(server?.fields, isObject(answer) && 'value' in answer ? answer.value : answer);
      },
    }, async (form) => {
      if (c.lock.status().locked && !(await c.unlockVidor())) throw new Error('Unlock your vault first.');
      const session = c.lock.peek();
      if (!session) throw new Error('Unlock your vault first.');
      return await c.bridge.secretSendToServer(sendRequest(item, form, session) as never) as SendOutcome;
    }, {
      onClose: () => { if (this.dialog === handle) this.dialog = null; },
      onDone: (text) => c.showToast({ text, tone: 'ok' }, 8),
      onFailed: (text) => c.showToast({ text, tone: 'warn' }, 15),
    }, (e) => errorText(e));
    this.dialog = handle;
  }

  async shareWithAgent(item: { id: string; title?: string; item_type?: string }): Promise<void> {
    const c = this.c;
    const client = c.vault.client;
    if (!client) return;
    this.closeDialog();
    let grants = c.agentsUi.grants ?? [];
    try { grants = readGrants(await client.agentGrants()); } catch { /* the last list read */ }
    const handle = share_dialog(c.el['send-to-server'], { itemId: item.id, title: item.title ?? '', itemType: item.item_type ?? '', grants },
      (g) => client.shareItemWithAgent(g.id, item.id),
      { onClose: () => { if (this.dialog === handle) this.dialog = null; }, onAsked: () => undefined }, (e) => errorText(e));
    this.dialog = handle;
  }
}
