// The double's own pages for a person trying the app: the "phone" that lists
// pending approvals with their numbers, and where the browser lands after a
// sign-in.
import { Reply, esc, page } from '../lib/http.mjs';

const KIND_TEXT = {
  pair: 'Pair a new computer', unlock: 'Unlock the vault on a computer', card: 'Show card details',
  download: 'Download files', agent_use: 'Let an agent use a credential once', store_cvv: 'Store a card’s security code',
  ssh_decide: 'Approve SSH access', consent: 'Give an agent access',
  credential_issue: 'Let an agent get a credential', credential_release: 'Let an agent sign in with a login',
  credential_execute: 'Let an agent run a command on a server', credential_secret: 'Let an agent send a secret to a server',
  credential_sign: 'Let an agent sign with a key',
};

/** @param {import('../lib/http.mjs').Router} r @param {any} d */
export function register(r, d) {
  r.get('/phone', () => {
    const list = d.approvals.pending();
    const rows = list.map((a) => {
      const device = d.devices.get(a.device_id);
      const client = d.clients.get(a.device_id);
      const who = device ? device.name : client ? client.client_name : null;
      const words = typeof a.details?.words === 'string' ? `<p class="note">${esc(a.details.words)}</p>` : '';
      return `<div class="card"><p>${esc(KIND_TEXT[a.kind] ?? a.kind)}${who ? ` · ${esc(who)}` : ''}</p>${words}
<p class="number" data-approval="${esc(a.id)}">${a.display_number}</p>
<p class="note">Expires ${esc(new Date(a.expires_at).toLocaleTimeString('en-GB'))}</p>
<form method="post" action="/phone/${esc(a.id)}/approve" style="display:inline"><button class="primary" type="submit">Approve</button></form>
<form method="post" action="/phone/${esc(a.id)}/decline" style="display:inline"><button type="submit">Decline</button></form></div>`;
    }).join('\n');
    return Reply.html(page('Quorel Authenticator', `${rows || '<p>Nothing is waiting for you.</p>'}
<form method="get" action="/phone"><button type="submit">Refresh</button></form>`));
  });
  for (const decision of ['approve', 'decline']) {
    r.post(`/phone/:id/${decision}`, (ctx) => {
      d.approvals.settle(ctx.params.id, decision);
      return Reply.redirect('/phone');
    });
  }
  // Organisation logos that vault items name (shown from the API origin).
  r.get('/org-logos/:id', (ctx) => {
    if (!/^[A-Za-z0-9_-]{16,64}$/.test(ctx.params.id)) return Reply.html(page('Not found', '<p>No such logo.</p>'), 404);
    const letter = esc(ctx.params.id[0].toUpperCase());
    return new Reply(200, { 'Content-Type': 'image/svg+xml', 'Cache-Control': 'max-age=3600' },
      `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64"><rect width="64" height="64" rx="14" fill="#2754d8"/><text x="32" y="42" font-family="sans-serif" font-size="30" font-weight="700" fill="#fff" text-anchor="middle">${letter}</text></svg>`);
  });
  r.get('/connected', () => Reply.html(page('You are signed in', '<p>Go back to Quorel Vidor: it asks your phone to confirm this computer.</p>')));
  r.get('/connect-failed', () => Reply.html(page('Sign-in did not finish', '<p>Go back to Quorel Vidor and try again.</p>')));
}
