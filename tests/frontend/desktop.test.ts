import { describe, expect, it } from 'vitest';
import { DesktopClient } from '../../frontend/logic/desktop';
import { recordingSigner, scriptedFetch } from './support/scripted';

function desktop(answer: (path: string) => unknown = () => ({})) {
  const f = scriptedFetch((s) => ({ json: answer(new URL(s.url).pathname) }));
  const c = new DesktopClient('https://api.orbiline.test', recordingSigner(), f.fetch);
  return { c, sent: f.sent };
}

const attachments = { attachments: [{ id: 'a1', file_name: 'f', size_bytes: 1 }, { id: 2 }], attachment: { id: 'a1', file_name: 'f', size_bytes: 1 } };
const period = { effective: '1h', seconds: 3600, choice: '1h', choices: [] };
const devices = { devices: 'all', registered: [] };

describe('DesktopClient endpoints', () => {
  it.each([
    ['items', (c: DesktopClient) => c.items(), 'GET', '/items', undefined],
    ['unlockStart', (c: DesktopClient) => c.unlockStart(), 'POST', '/unlock', {}],
    ['unlockWait', (c: DesktopClient) => c.unlockWait('ap'), 'POST', '/unlock', { approval_id: 'ap' }],
    ['lock', (c: DesktopClient) => c.lock('s'), 'POST', '/lock', { session: 's' }],
    ['disconnect', (c: DesktopClient) => c.disconnect(), 'POST', '/disconnect', {}],
    ['pairConfirm', (c: DesktopClient) => c.pairConfirm('ap'), 'POST', '/pair/confirm', { approval_id: 'ap' }],
    ['profile', (c: DesktopClient) => c.profile(), 'GET', '/profile', undefined],
    ['revealField (org)', (c: DesktopClient) => c.revealField('s', 'i', 'password', 'v'), 'POST', '/reveal', { session: 's', item_id: 'i', field: 'password', vidor_id: 'v' }],
    ['revealField', (c: DesktopClient) => c.revealField('s', 'i', 'password'), 'POST', '/reveal', { session: 's', item_id: 'i', field: 'password' }],
    ['code', (c: DesktopClient) => c.code('s', 'i'), 'POST', '/reveal', { session: 's', item_id: 'i', field: 'totp' }],
    ['revealCardField', (c: DesktopClient) => c.revealCardField('s', 'i', 'cvv', 'ap'), 'POST', '/reveal', { session: 's', item_id: 'i', field: 'cvv', approval_id: 'ap' }],
    ['cardApprove', (c: DesktopClient) => c.cardApprove('s', 'i'), 'POST', '/card/approve', { session: 's', item_id: 'i' }],
    ['setFavourite sends no session', (c: DesktopClient) => c.setFavourite('i', true), 'POST', '/favourite', { item_id: 'i', favourite: true }],
    ['createItem', (c: DesktopClient) => c.createItem('s', { item_type: 'login', title: 't' }), 'POST', '/items', { session: 's', item_type: 'login', title: 't' }],
    ['createItem with approval', (c: DesktopClient) => c.createItem('s', { title: 't' }, 'ap'), 'POST', '/items', { session: 's', title: 't', approval_id: 'ap' }],
    ['updateItem', (c: DesktopClient) => c.updateItem('s', 'a/b?c', { title: 't' }, 'ap'), 'PATCH', '/items/a%2Fb%3Fc', { session: 's', title: 't', approval_id: 'ap' }],
    ['trashItem', (c: DesktopClient) => c.trashItem('s', 'i'), 'POST', '/items/i/trash', { session: 's' }],
    ['itemDevices', (c: DesktopClient) => c.itemDevices('i'), 'GET', '/items/i/devices', undefined],
    ['chooseItemDevices "all"', (c: DesktopClient) => c.chooseItemDevices('s', 'i', 'all'), 'PUT', '/items/i/devices', { session: 's', devices: 'all' }],
    ['itemFiles', (c: DesktopClient) => c.itemFiles('i'), 'GET', '/items/i/attachments', undefined],
    ['attachFile', (c: DesktopClient) => c.attachFile('s', 'i', 'f.txt', 'aGk='), 'POST', '/items/i/attachments', { session: 's', file_name: 'f.txt', content_base64: 'aGk=' }],
    ['removeFile', (c: DesktopClient) => c.removeFile('s', 'i', 'a 1'), 'DELETE', '/items/i/attachments/a%201', { session: 's' }],
    ['fileApprove', (c: DesktopClient) => c.fileApprove('s', 'i', 'a'), 'POST', '/items/i/attachments/a/download', { session: 's' }],
    ['downloadFile', (c: DesktopClient) => c.downloadFile('s', 'i', 'a', 'ap'), 'POST', '/items/i/attachments/a/download', { session: 's', approval_id: 'ap' }],
    ['setUnlockPeriod', (c: DesktopClient) => c.setUnlockPeriod('s', '1h'), 'PUT', '/unlock-period', { session: 's', choice: '1h' }],
    ['setAgentKeyWindow', (c: DesktopClient) => c.setAgentKeyWindow('s', '4h'), 'PUT', '/agent-key-window', { session: 's', choice: '4h' }],
    ['endAgentKeyWindow all', (c: DesktopClient) => c.endAgentKeyWindow('s'), 'POST', '/agent-key-window/end', { session: 's' }],
    ['endAgentKeyWindow one', (c: DesktopClient) => c.endAgentKeyWindow('s', 'w'), 'POST', '/agent-key-window/end', { session: 's', window_id: 'w' }],
    ['agentUseApprove', (c: DesktopClient) => c.agentUseApprove('s', 'A', 'release', 'b'), 'POST', '/agent-use/approve', { session: 's', agent: 'A', operation: 'release', binding: 'b' }],
    ['agentUseWait', (c: DesktopClient) => c.agentUseWait('s', 'A', 'release', 'b', 'ap'), 'POST', '/agent-use/approve', { session: 's', agent: 'A', operation: 'release', binding: 'b', approval_id: 'ap' }],
    ['importPreview', (c: DesktopClient) => c.importPreview('s', 'x', 'text', {}, { profile: 'org:n' }), 'POST', '/import/preview', { session: 's', content: 'x', encoding: 'text', profile: 'org:n' }],
    ['importConfirm', (c: DesktopClient) => c.importConfirm('s', 'x', 'base64', { A: 'title' }), 'POST', '/import/confirm', { session: 's', content: 'x', encoding: 'base64', mapping: { A: 'title' } }],
    ['pendingAuthorizations', (c: DesktopClient) => c.pendingAuthorizations(), 'GET', '/authorizations/pending', undefined],
    ['authorization', (c: DesktopClient) => c.authorization('r/1', 'loopback'), 'GET', '/authorizations/r%2F1?deliver=loopback', undefined],
    ['claimAuthorization', (c: DesktopClient) => c.claimAuthorization('o'), 'POST', '/authorizations/claim', { oauth_request_id: 'o' }],
    ['consent', (c: DesktopClient) => c.consent('r', { items: [] }), 'POST', '/authorizations/r/consent', { items: [] }],
    ['denyAuthorization', (c: DesktopClient) => c.denyAuthorization('r'), 'POST', '/authorizations/r/deny', {}],
    ['agentGrants', (c: DesktopClient) => c.agentGrants(), 'GET', '/grants', undefined],
    ['shareItemWithAgent', (c: DesktopClient) => c.shareItemWithAgent('g', 'i'), 'POST', '/agents/grants/g/items', { item_id: 'i' }],
    ['disconnectAgent', (c: DesktopClient) => c.disconnectAgent('cli'), 'POST', '/agents/cli/disconnect', {}],
    ['sshAccessRequest', (c: DesktopClient) => c.sshAccessRequest('s', { server: 'h', login: 'l', period_hours: 2, reason: 'r' }), 'POST', '/ssh/access-request', { session: 's', server: 'h', login: 'l', period_hours: 2, reason: 'r' }],
    ['sshAccessRequests', (c: DesktopClient) => c.sshAccessRequests('s'), 'POST', '/ssh/access-requests', { session: 's' }],
    ['sshAccessDecide', (c: DesktopClient) => c.sshAccessDecide('s', 'q', 'deny'), 'POST', '/ssh/access-decide', { session: 's', request_id: 'q', decision: 'deny' }],
    ['shareHistory', (c: DesktopClient) => c.shareHistory('scope=personal&limit=200'), 'GET', '/share-history?scope=personal&limit=200', undefined],
  ] as const)('%s', async (_n, run, method, path, body) => {
    const { c, sent } = desktop((p) => (p.endsWith('/unlock-period') ? period : p.endsWith('/devices') ? devices : { id: 'r', ...attachments }));
    await run(c);
    expect(sent).toHaveLength(1);
    expect(sent[0].init.method).toBe(method);
    expect(sent[0].url).toBe(`https://api.orbiline.test/vidor/desktop${path}`);
    expect(sent[0].body === undefined ? undefined : JSON.parse(sent[0].body)).toEqual(body);
    // The signed path is the encoded one that is sent.
    expect((c.signer as any).texts[0].split('\n')[3]).toBe(`/vidor/desktop${path}`);
  });

  it('attachFile with the file’s bytes sends and signs the very body that its base64 text makes', async () => {
    // Three slices of the body builder, the last ending in padding; a name that JSON escapes and UTF-8 widens.
    const bytes = new Uint8Array((3 << 20) * 2 + 2).map((_, i) => (i * 7 + (i >> 9)) & 255);
    const name = 'Zoë "scan"\\1.pdf';
    const byText = desktop(() => attachments);
    const byBytes = desktop(() => attachments);
    await byText.c.attachFile('s', 'i', name, Buffer.from(bytes).toString('base64'));
    await byBytes.c.attachFile('s', 'i', name, bytes);
    const sent = byBytes.sent[0];
    expect(sent.body).toBeInstanceOf(Uint8Array);
    expect(new TextDecoder().decode(sent.body as unknown as Uint8Array)).toBe(byText.sent[0].body);
    expect(sent.headers['Content-Type']).toBe('application/json');
    const digest = (c: DesktopClient) => (c.signer as any).texts[0].split('\n')[6];
    expect(digest(byBytes.c)).toBe(digest(byText.c));
    expect(digest(byBytes.c)).toMatch(/^[0-9a-f]{64}$/);
  });

  it('answers the readers’ views and their failure sentences', async () => {
    const { c } = desktop((p) => (p.endsWith('/attachments') ? attachments : p.endsWith('/grants') ? { one_tap_share: true, grants: [{ id: 'g' }, { x: 1 }] } : [{ request_id: 'r1' }, 7]));
    expect(await c.itemFiles('i')).toEqual([{ id: 'a1', file_name: 'f', size_bytes: 1 }]);
    expect(await c.agentGrants()).toEqual([{ id: 'g' }]);
    expect(c.shareOffered).toBe(true);
    expect(await c.pendingAuthorizations()).toEqual([{ request_id: 'r1', id: 'r1' }]);
    const bad = desktop(() => ({ nothing: true })).c;
    await expect(bad.setUnlockPeriod('s', '1h')).rejects.toThrow('The server’s answer was not an unlock period.');
    await expect(bad.itemDevices('i')).rejects.toThrow('Your devices could not be read. Try again.');
    await expect(bad.attachFile('s', 'i', 'f', '')).rejects.toThrow('The file was sent, but the answer could not be read. Refresh to see it.');
    await expect(bad.authorization('x')).rejects.toThrow('The request could not be read.');
  });

  it('refuses before sending: an empty device choice and the four calls with no place on the desktop', async () => {
    const { c, sent } = desktop();
    await expect(c.chooseItemDevices('s', 'i', [])).rejects.toThrow('Choose at least one device.');
    await expect(c.matchPage()).rejects.toThrow('The desktop app does not match web pages.');
    await expect(c.revealForPage()).rejects.toThrow('The desktop app reveals with revealField(), never for a web page.');
    await expect(c.copyThroughServer()).rejects.toThrow('The desktop app reveals with revealField().');
    await expect(c.saveLoginFromPage()).rejects.toThrow('The desktop app does not save logins from web pages.');
    expect(sent).toHaveLength(0);
  });
});
