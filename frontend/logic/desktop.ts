// The desktop's client of the identity server: one method per endpoint under
// /vidor/desktop, every call device-signed through ServerClient.
import { ServerClient, ServerError, type FetchLike } from './server';
import type { Signer } from './signing';
import { readUnlockPeriod } from './lock';
import { jsonWithFile } from './file-body';

const isObject = (v: unknown): v is Record<string, any> => !!v && typeof v === 'object' && !Array.isArray(v);
const enc = encodeURIComponent;

/**
 * The readers applied to answers inside the client. The models that own the
 * shapes (item model, consent drafting) may replace these structural defaults.
 */
export interface DesktopReaders {
  authorization(value: unknown): any | null;
  grant(value: unknown): any | null;
  itemDevices(value: unknown): any | null;
  attachment(value: unknown): any | null;
}

export const defaultReaders: DesktopReaders = {
  authorization: (v) => {
    if (!isObject(v)) return null;
    const id = typeof v.id === 'string' && v.id ? v.id : typeof v.request_id === 'string' && v.request_id ? v.request_id : null;
    return id ? { ...v, id } : null;
  },
  grant: (v) => (isObject(v) && typeof v.id === 'string' && v.id ? v : null),
  itemDevices: (v) => {
    if (!isObject(v)) return null;
    const ok = v.devices === 'all' || (Array.isArray(v.devices) && v.devices.every((d: unknown) => isObject(d) && typeof d.id === 'string'));
    return ok && (v.registered === undefined || Array.isArray(v.registered)) ? v : null;
  },
  attachment: (v) => (isObject(v) && typeof v.id === 'string' && typeof v.file_name === 'string' &&
    typeof v.size_bytes === 'number' ? v : null),
};

function listOf(answer: unknown, keys: string[]): unknown[] {
  if (Array.isArray(answer)) return answer;
  if (isObject(answer)) for (const k of keys) if (Array.isArray(answer[k])) return answer[k];
  return [];
}

export type DevicesChoice = 'all' | { kind: string; id: string }[];

export class DesktopClient extends ServerClient {
  shareOffered = false;
  readers: DesktopReaders = defaultReaders;

  constructor(origin: string, signer: Signer, fetchImpl?: FetchLike) {
    super(origin, signer, fetchImpl);
    this.base = '/vidor/desktop';
  }

  private p(path: string) { return this.base + path; }
  private item(id: string, rest = '') { return this.p(`/items/${enc(id)}${rest}`); }

  items() { return this.call('GET', this.p('/items')); }
  unlockStart() { return this.call('POST', this.p('/unlock'), {}); }
  unlockWait(approvalId: unknown) { return this.askAgain(this.p('/unlock'), { approval_id: approvalId }); }
  lock(session: string) { return this.call('POST', this.p('/lock'), { session }); }
  disconnect() { return this.call('POST', this.p('/disconnect'), {}); }
  pairConfirm(approvalId: unknown) { return this.askAgain(this.p('/pair/confirm'), { approval_id: approvalId }); }
  profile() { return this.call('GET', this.p('/profile')); }

  private revealBody(session: string, itemId: string, field: string, vaultId?: string | null) {
    const body: Record<string, unknown> = { session, item_id: itemId, field };
    if (vaultId !== undefined && vaultId !== null) body.vidor_id = vaultId;
    return body;
  }

  async revealField(session: string, itemId: string, field: string, vaultId?: string | null) {
    try {
      return await this.call('POST', this.p('/reveal'), this.revealBody(session, itemId, field, vaultId));
    } catch (e) {
      if (e instanceof ServerError && e.code === 'field_not_set') return null;
      throw e;
    }
  }

  code(session: string, itemId: string, vaultId?: string | null) {
    return this.call('POST', this.p('/reveal'), this.revealBody(session, itemId, 'totp', vaultId));
  }

  revealCardField(session: string, itemId: string, field: string, approvalId: unknown) {
    return this.askAgain(this.p('/reveal'), { session, item_id: itemId, field, approval_id: approvalId });
  }

  cardApprove(session: string, itemId: string) { return this.call('POST', this.p('/card/approve'), { session, item_id: itemId }); }
  setFavourite(itemId: string, favourite: boolean) { return this.call('POST', this.p('/favourite'), { item_id: itemId, favourite }); }

  createItem(session: string, item: Record<string, unknown>, approvalId?: unknown) {
    const body: Record<string, unknown> = { session, ...item };
    if (approvalId === undefined || approvalId === null) return this.call('POST', this.p('/items'), body);
    return this.askAgain(this.p('/items'), { ...body, approval_id: approvalId });
  }

  updateItem(session: string, itemId: string, changes: Record<string, unknown>, approvalId?: unknown) {
    const body: Record<string, unknown> = { session, ...changes };
    if (approvalId === undefined || approvalId === null) return this.call('PATCH', this.item(itemId), body);
    return this.askAgain(this.item(itemId), { ...body, approval_id: approvalId }, 'PATCH');
  }

  trashItem(session: string, itemId: string) { return this.call('POST', this.item(itemId, '/trash'), { session }); }

  private devicesAnswer(answer: unknown) {
    const read = this.readers.itemDevices(answer);
    if (!read) throw new Error('Your devices could not be read. Try again.');
    return read;
  }

  async itemDevices(itemId: string) { return this.devicesAnswer(await this.call('GET', this.item(itemId, '/devices'))); }

  async chooseItemDevices(session: string, itemId: string, devices: DevicesChoice) {
    if (devices !== 'all' && (!Array.isArray(devices) || devices.length === 0)) throw new Error('Choose at least one device.');
    return this.devicesAnswer(await this.call('PUT', this.item(itemId, '/devices'), { session, devices }));
  }

  private attachments(answer: unknown) {
    const list = isObject(answer) && Array.isArray(answer.attachments) ? answer.attachments : [];
    return list.map((a: unknown) => this.readers.attachment(a)).filter((a: unknown) => a !== null);
  }

  async itemFiles(itemId: string) { return this.attachments(await this.call('GET', this.item(itemId, '/attachments'))); }

  /** `content`: the file's base64 text, or its bytes (spelled into the body as it is built). */
  async attachFile(session: string, itemId: string, fileName: string, content: string | Uint8Array) {
    const fields = { session, file_name: fileName };
    const body = typeof content === 'string' ? { ...fields, content_base64: content } : await jsonWithFile(fields, 'content_base64', content);
    const answer = await this.call('POST', this.item(itemId, '/attachments'), body);
    const read = this.readers.attachment(isObject(answer) ? answer.attachment : undefined);
    if (!read) throw new Error('The file was sent, but the answer could not be read. Refresh to see it.');
    return read;
  }

  async removeFile(session: string, itemId: string, attachmentId: string) {
    return this.attachments(await this.call('DELETE', this.item(itemId, `/attachments/${enc(attachmentId)}`), { session }));
  }

  fileApprove(session: string, itemId: string, attachmentId: string) {
    return this.call('POST', this.item(itemId, `/attachments/${enc(attachmentId)}/download`), { session });
  }

  downloadFile(session: string, itemId: string, attachmentId: string, approvalId: unknown) {
    return this.askAgain(this.item(itemId, `/attachments/${enc(attachmentId)}/download`), { session, approval_id: approvalId });
  }

  async setUnlockPeriod(session: string, choice: string) {
    const read = readUnlockPeriod(await this.call('PUT', this.p('/unlock-period'), { session, choice }));
    if (!read) throw new Error('The server’s answer was not an unlock period.');
    return read;
  }

  setAgentKeyWindow(session: string, choice: string) { return this.call('PUT', this.p('/agent-key-window'), { session, choice }); }

  endAgentKeyWindow(session: string, windowId?: string | null) {
    const body: Record<string, unknown> = { session };
    if (windowId !== undefined && windowId !== null) body.window_id = windowId;
    return this.call('POST', this.p('/agent-key-window/end'), body);
  }

  agentUseApprove(session: string, agent: string, operation: string, binding: string) {
    return this.call('POST', this.p('/agent-use/approve'), { session, agent, operation, binding });
  }

  agentUseWait(session: string, agent: string, operation: string, binding: string, approvalId: unknown) {
    return this.askAgain(this.p('/agent-use/approve'), { session, agent, operation, binding, approval_id: approvalId });
  }

  private importBody(session: string, content: string, encoding: string, mapping?: Record<string, string> | null,
    place?: Record<string, unknown> | null) {
    const body: Record<string, unknown> = { session, content, encoding };
    if (mapping && Object.keys(mapping).length > 0) body.mapping = mapping;
    return { ...body, ...(place ?? {}) };
  }

  importPreview(session: string, content: string, encoding: string, mapping?: Record<string, string> | null, place?: Record<string, unknown> | null) {
    return this.call('POST', this.p('/import/preview'), this.importBody(session, content, encoding, mapping, place));
  }

  importConfirm(session: string, content: string, encoding: string, mapping?: Record<string, string> | null, place?: Record<string, unknown> | null) {
    return this.call('POST', this.p('/import/confirm'), this.importBody(session, content, encoding, mapping, place));
  }

  async pendingAuthorizations() {
    const answer = await this.call('GET', this.p('/authorizations/pending'));
    return listOf(answer, ['requests', 'pending', 'items']).map((a) => this.readers.authorization(a)).filter((a) => a !== null);
  }

  private oneAuthorization(answer: unknown) {
    const read = this.readers.authorization(answer);
    if (!read) throw new Error('The request could not be read.');
    return read;
  }

  async authorization(id: string, deliver?: string | null) {
    const query = deliver !== undefined && deliver !== null ? `?deliver=${enc(deliver)}` : '';
    return this.oneAuthorization(await this.call('GET', this.p(`/authorizations/${enc(id)}${query}`)));
  }

  async claimAuthorization(oauthRequestId: string) {
    return this.oneAuthorization(await this.call('POST', this.p('/authorizations/claim'), { oauth_request_id: oauthRequestId }));
  }

  consent(id: string, body: Record<string, unknown>) { return this.call('POST', this.p(`/authorizations/${enc(id)}/consent`), body); }
  denyAuthorization(id: string) { return this.call('POST', this.p(`/authorizations/${enc(id)}/deny`), {}); }

  private grants(answer: unknown) {
    return listOf(answer, ['grants', 'items']).map((g) => this.readers.grant(g)).filter((g) => g !== null);
  }

  async agentGrants() {
    const answer = await this.call('GET', this.p('/grants'));
    this.shareOffered = isObject(answer) && answer.one_tap_share === true;
    return this.grants(answer);
  }

  shareItemWithAgent(grantId: string, itemId: string) {
    return this.call('POST', this.p(`/agents/grants/${enc(grantId)}/items`), { item_id: itemId });
  }

  async disconnectAgent(oauthClientId: string) {
    return this.grants(await this.call('POST', this.p(`/agents/${enc(oauthClientId)}/disconnect`), {}));
  }

  sshAccessRequest(session: string, request: { server: string; login: string; period_hours: number; reason: string }) {
    return this.call('POST', this.p('/ssh/access-request'), {
      session, server: request.server, login: request.login, period_hours: request.period_hours, reason: request.reason,
    });
  }

  sshAccessRequests(session: string) { return this.call('POST', this.p('/ssh/access-requests'), { session }); }

  sshAccessDecide(session: string, requestId: string, decision: string, periodHours?: number | null, approvalId?: unknown) {
    const body: Record<string, unknown> = { session, request_id: requestId, decision };
    if (periodHours !== undefined && periodHours !== null) body.period_hours = periodHours;
    if (approvalId === undefined || approvalId === null) return this.call('POST', this.p('/ssh/access-decide'), body);
    return this.askAgain(this.p('/ssh/access-decide'), { ...body, approval_id: approvalId });
  }

  /** A share-history page; the query text is built by the share-history sync. */
  shareHistory(query: string) {
    return this.call('GET', this.p('/share-history') + (query ? (query.startsWith('?') ? query : `?${query}`) : ''));
  }

  // Calls of the general client that have no place on the desktop.
  async matchPage(): Promise<never> { throw new Error('The desktop app does not match web pages.'); }
  async revealForPage(): Promise<never> { throw new Error('The desktop app reveals with revealField(), never for a web page.'); }
  async copyThroughServer(): Promise<never> { throw new Error('The desktop app reveals with revealField().'); }
  async saveLoginFromPage(): Promise<never> { throw new Error('The desktop app does not save logins from web pages.'); }
}
