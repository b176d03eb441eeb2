// The agent tools' credential resource, reached with the OAuth bearer token of
// the bridge's sign-in: the four credential operations under
// /mcp/credentials/ (issue, release, execute, secret-to-server; the two that
// hand out or move secrets are device-signed too) and the remote credential
// MCP at /mcp/credentials, JSON-RPC 2.0 over plain HTTP POST.
//
// Every use asks the phone first (settings.credential_approval "always"; "never"
// lets uses through): the first call answers approval_required, the repeat
// with the approval_id answers approval_pending until the control API or the
// phone page settles it, then runs once. Secret values leave only through the
// release, whose caller types them into a page; nothing the remote MCP answers
// carries one.
import { createHash } from 'node:crypto';
import { HttpError, Reply } from '../lib/http.mjs';
import { hex } from '../lib/state.mjs';
import { bearer } from './oauth.mjs';
import { requireObject, requireText } from './desktop-common.mjs';
import { totp } from './desktop-vault.mjs';
import { digestSize, signPrehash } from '../lib/prehash-sign.mjs';

export const CREDENTIALS = '/mcp/credentials';
export const PROTOCOL_VERSIONS = ['2025-06-18', '2025-03-26', '2024-11-05'];
const IDEMPOTENCY_KEY = /^[0-9a-f]{32}$/;

/** JSON text with object keys sorted at every level: what binds an approval to its call. */
export function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(',')}]`;
  if (value && typeof value === 'object') {
    return `{${Object.keys(value).sort().map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`).join(',')}}`;
  }
  return JSON.stringify(value) ?? 'null';
}

const withoutApproval = ({ approval_id, ...rest }) => rest;

function hostOf(text) {
  try { return new URL(text).hostname.toLowerCase(); } catch { return null; }
}

/** The hosts an item may be used on. */
function itemHosts(item) {
  const f = item.public.fields;
  const hosts = [];
  for (const u of f.urls ?? []) { const h = hostOf(u); if (h) hosts.push(h); }
  if (typeof f.host === 'string') hosts.push(f.host.toLowerCase());
  for (const h of f.allowed_hosts ?? []) hosts.push(String(h).toLowerCase());
  return hosts;
}

/** @param {import('../lib/http.mjs').Router} r @param {any} d */
export function register(r, d) {
  const resource = () => `${d.origins.api}${CREDENTIALS}`;
  const challenge = () => ({
    'WWW-Authenticate': `Bearer resource_metadata="${d.origins.api}/.well-known/oauth-protected-resource${CREDENTIALS}"`,
  });

  /** The caller's token: issued for this resource (or for none), unexpired. */
  const agentToken = (ctx) => {
    let token;
    try { token = bearer(ctx); } catch (e) {
      throw new HttpError(401, e.code, e.message, {}, challenge());
    }
    if (token.resource !== null && token.resource !== resource()) {
      throw new HttpError(401, 'invalid_token', 'The access token was issued for another resource.', {}, challenge());
    }
    return token;
  };

  const item = (id) => {
    const it = typeof id === 'string' ? d.vault.items.get(id) : undefined;
    if (!it || it.trashed) throw new HttpError(404, 'item_not_found', 'There is no such item in your vault.');
    return it;
  };

  /**
   * Runs a use behind the phone: answers the approval start, the pending
   * answer, or `run()`'s answer once approved (one use per approval).
   */
  const approved = (token, kind, args, words, run) => {
    if (d.settings.credential_approval === 'never') return run();
    const call = canonical(withoutApproval(args));
    const id = args.approval_id;
    if (id === undefined || id === null) {
      const a = d.approvals.create(kind, token.client_id, { call, words });
      return { approval_required: true, ...d.approvals.started(a) };
    }
    if (typeof id !== 'string') throw new HttpError(400, 'invalid_request', '"approval_id" must be a text.');
    const a = d.approvals.byId.get(id);
    if (a?.status === 'withdrawn') throw new HttpError(409, 'approval_withdrawn', 'The agent withdrew this approval.');
    const status = d.approvals.poll(id, token.client_id, kind, (x) => x.call === call);
    if (a.used) throw new HttpError(409, 'approval_used', 'This approval was used already; ask for a new one.');
    if (status === 'pending') return d.approvals.pendingAnswer(id);
    a.used = true;
    return run();
  };

  // Idempotency: a resend with the same key and body gets the first answer
  // again (no second approval, no second use); the same key with another body
  // is refused.
  const once = (ctx, token, handle) => {
    const key = ctx.req.headers['idempotency-key'];
    if (typeof key !== 'string' || !IDEMPOTENCY_KEY.test(key)) {
      throw new HttpError(400, 'idempotency_key_invalid', 'Send an Idempotency-Key of 32 lowercase hex digits.');
    }
    const slot = `${token.client_id} ${ctx.path} ${key}`;
    const digest = createHash('sha256').update(ctx.body).digest('hex');
    const seen = d.idempotency.get(slot);
    if (seen) {
      if (seen.digest !== digest) throw new HttpError(422, 'idempotency_key_reused', 'This Idempotency-Key was sent with another body.');
      return Reply.json(seen.body, seen.status);
    }
    let status = 200;
    let body;
    try { body = handle(); } catch (e) {
      if (!(e instanceof HttpError)) throw e;
      status = e.status;
      body = { detail: { code: e.code, message: e.message, ...e.extra } };
    }
    d.idempotency.set(slot, { digest, status, body });
    return Reply.json(body, status);
  };

  const operation = (name, handle, options = {}) => {
    r.post(`${CREDENTIALS}/${name}`, (ctx) => {
      const token = agentToken(ctx);
      return once(ctx, token, () => handle(ctx, token, requireObject(ctx.json())));
    }, options);
  };

  operation('issue', (ctx, token, body) => {
    const it = item(body.item_id);
    const op = requireText(body, 'operation');
    const publicKey = requireText(body, 'public_key');
    if (it.public.item_type !== 'key' && it.public.item_type !== 'server') {
      throw new HttpError(400, 'not_issuable', 'This item cannot issue credentials.');
    }
    return approved(token, 'credential_issue', body, `issue a credential from ${it.public.title}`, () => ({
      operation: op, item_id: it.public.id,
      certificate: `${publicKey.split(' ')[0]}-cert ${Buffer.from(hex(48), 'hex').toString('base64')} issued-for-agent`,
      valid_before: new Date(d.now() + 300_000).toISOString(),
    }));
  });

  operation('release', (ctx, token, body) => {
    const it = item(body.item_id);
    const op = requireText(body, 'operation');
    const host = typeof body.url === 'string' ? hostOf(body.url) : typeof body.host === 'string' ? body.host.toLowerCase() : null;
    if (!host) throw new HttpError(400, 'invalid_request', 'Name the url or host the value is used on.');
    if (!itemHosts(it).includes(host)) throw new HttpError(403, 'host_not_allowed', `This login is not for ${host}.`);
    return approved(token, 'credential_release', body, `sign in to ${host}`, () => {
      const s = it.secrets;
      if (op === 'browser_sign_in') {
        const code = s.totp ? totp(s.totp, d.now()) : { value: '', valid_for_seconds: 0 };
        return {
          operation: op, item_id: it.public.id, username: it.public.fields.username ?? '', password: s.password ?? '',
          otp: code.value, otp_valid_for_seconds: code.valid_for_seconds,
        };
      }
      const field = requireText(body, 'field');
      const value = field === 'username' ? it.public.fields.username : s[field];
      if (typeof value !== 'string') throw new HttpError(404, 'field_not_stored', `This item has no ${field}.`);
      return { operation: op, item_id: it.public.id, field, value };
    });
  }, { signed: true });

  operation('execute', (ctx, token, body) => {
    const it = item(body.item_id);
    if (body.executor !== 'ssh_command') throw new HttpError(400, 'unknown_executor', 'Only ssh_command runs here.');
    if (it.public.item_type !== 'server') throw new HttpError(400, 'not_a_server', 'This item is not a server.');
    const f = it.public.fields;
    return approved(token, 'credential_execute', body, `run a command on ${f.host}`, () => ({
      host: f.host, port: f.port ?? 22, admitted: true, login: f.username, item_id: it.public.id,
      session: 'exs_' + hex(8), elevated: typeof body.elevate === 'string' && body.elevate !== '',
    }));
  });

  operation('secret-to-server', (ctx, token, body) => {
    const byId = typeof body.secret_item_id === 'string' && body.secret_item_id.trim() !== '';
    const title = typeof body.secret_title === 'string' ? body.secret_title.trim() : '';
    if (!byId && !title) throw new HttpError(400, 'invalid_request', 'Name the secret by secret_item_id or secret_title.');
    const it = byId ? item(body.secret_item_id.trim())
      : [...d.vault.items.values()].find((x) => !x.trashed && x.public.title === title);
    if (!it) throw new HttpError(404, 'item_not_found', 'There is no such item in your vault.');
    return approved(token, 'credential_secret', body, `send ${it.public.title} to a server`, () => ({
      operation: 'secret_to_env_file', secret_item_id: it.public.id, delivered: true,
      ...(typeof body.session === 'string' ? { session: body.session } : {}),
    }));
  }, { signed: true });

  // ---- The remote credential MCP ----

  const text = (value) => [{ type: 'text', text: JSON.stringify(value) }];
  const toolResult = (value) => ({ content: text(value), structuredContent: value, isError: false });
  const toolError = (code, message) => ({ content: [{ type: 'text', text: `${code}: ${message}` }], isError: true });

  const TOOLS = [
    {
      name: 'list_credentials',
      title: 'List the credentials you may use',
      description: 'Lists the vault items this agent may use, without any secret value.',
      inputSchema: { type: 'object', properties: { type: { type: 'string', enum: ['login', 'server', 'api_secret', 'signing_key'] } }, additionalProperties: false },
      run: (token, args) => {
        const want = args.type;
        const items = [...d.vault.items.values()].filter((x) => !x.trashed).map((x) => {
          const f = x.public.fields;
          const type = f.kind === 'signing_key' ? 'signing_key' : x.public.item_type;
          const out = { type, item_id: x.public.id, title: x.public.title, hosts: itemHosts(x) };
          if (type === 'signing_key') {
            Object.assign(out, { key_spec: f.key_spec, algorithms: f.algorithms, operations_granted: ['sign_digest'],
              public_key_spki: f.public_key_spki, public_key_openssh: f.public_key_openssh });
          }
          return out;
        }).filter((x) => !want || x.type === want);
        return toolResult({ items });
      },
    },
    {
      name: 'describe_credential',
      title: 'Describe a credential',
      description: 'Tells what an item holds (its kind, hosts and which fields are set), never a value.',
      inputSchema: { type: 'object', properties: { item_id: { type: 'string', minLength: 1 }, login_id: { type: 'string' } }, required: ['item_id'], additionalProperties: false },
      run: (token, args) => {
        const it = item(args.item_id);
        const f = it.public.fields;
        return toolResult({
          item_id: it.public.id, title: it.public.title, type: it.public.item_type, hosts: itemHosts(it),
          username: f.username ?? null, fields_set: Object.keys(it.secrets), ...(args.login_id ? { login_id: args.login_id } : {}),
        });
      },
    },
    {
      name: 'sign_digest',
      title: 'Sign digests with a stored key',
      description: 'Signs digests (SHA-256, SHA-384 or SHA-512, as the algorithm names) with a signing key that stays in the vault. Asks the person to approve on their phone: answers approval_required with an approval_id and show; call again with the same arguments plus approval_id.',
      inputSchema: {
        type: 'object', additionalProperties: false, required: ['item_id', 'algorithm', 'digests', 'label'],
        properties: {
          item_id: { type: 'string', minLength: 1 }, algorithm: { type: 'string' }, label: { type: 'string', minLength: 1 },
          digests: { type: 'array', minItems: 1, items: { type: 'string', pattern: '^([0-9a-fA-F]{32}){2,4}$' } },
          approval_id: { type: 'string', minLength: 1 },
        },
      },
      run: (token, args) => {
        const it = item(args.item_id);
        if (it.public.fields.kind !== 'signing_key') return toolError('not_a_signing_key', 'This item is not a signing key.');
        const { algorithms } = it.public.fields;
        if (!algorithms.includes(args.algorithm)) return toolError('algorithm_not_offered', `This key signs with ${algorithms.join(', ')}.`);
        const size = digestSize(args.algorithm);
        const digests = Array.isArray(args.digests) ? args.digests : [];
        if (digests.length === 0 || !digests.every((x) => typeof x === 'string' && x.length === 2 * size && /^[0-9a-fA-F]+$/.test(x))) {
          return toolError('invalid_arguments', `digests are ${size}-byte digests in hex.`);
        }
        const answer = approved(token, 'credential_sign', args, `sign “${args.label}” with ${it.public.title}`, () => ({
          // Each digest is signed as the hash it is (a prehash), so the
          // signature verifies over the file the client hashed.
          algorithm: args.algorithm, key_version: 1, batch_id: 'sgb_' + hex(8), label: args.label,
          signatures: digests.map((x) => ({
            digest: x.toLowerCase(),
            signature: signPrehash(it.secrets.private_key, args.algorithm, Buffer.from(x, 'hex')).toString('base64'),
          })),
        }));
        return toolResult(answer.approval_required ? approvalShown(answer) : answer);
      },
    },
    {
      name: 'withdraw_approval',
      title: 'Withdraw an approval request',
      description: 'Takes back an approval request that the person has not answered yet.',
      inputSchema: { type: 'object', properties: { approval_id: { type: 'string', minLength: 1 }, reason: { type: 'string' } }, required: ['approval_id'], additionalProperties: false },
      run: (token, args) => {
        const a = typeof args.approval_id === 'string' ? d.approvals.byId.get(args.approval_id) : undefined;
        if (!a || a.device_id !== token.client_id) return toolError('approval_not_found', 'There is no such approval for this agent.');
        d.approvals.pending();
        if (a.status !== 'pending') return toolError('approval_not_pending', `This approval is ${a.status} already.`);
        a.status = 'withdrawn';
        a.withdraw_reason = typeof args.reason === 'string' ? args.reason : null;
        return toolResult({ withdrawn: true, approval_id: a.id, reason: a.withdraw_reason });
      },
    },
  ];

  /** An approval start as a tool answers it: what to tell the person, and how to repeat the call. */
  const approvalShown = (a) => {
    const show = a.display_number === null || a.display_number === undefined
      ? 'Approve it on your Quorel Authenticator.' : `Tap ${a.display_number} on your Quorel Authenticator.`;
    return { ...a, show, instruction: `Tell the person: ${show} Then call the same tool again with the same arguments plus approval_id.` };
  };

  const listed = () => TOOLS.map(({ run, ...t }) => ({ ...t, ...(d.settings.tool_schema_overrides?.[t.name] ? { inputSchema: d.settings.tool_schema_overrides[t.name] } : {}) }));

  const callTool = (token, params) => {
    const tool = TOOLS.find((t) => t.name === params.name);
    if (!tool) return { error: { code: -32602, message: `Unknown tool: ${String(params.name)}` } };
    const args = params.arguments && typeof params.arguments === 'object' && !Array.isArray(params.arguments) ? params.arguments : {};
    try {
      return { result: tool.run(token, args) };
    } catch (e) {
      if (e instanceof HttpError) return { result: toolError(e.code, e.message) };
      throw e;
    }
  };

  const rpcError = (id, code, message, status = 200) =>
    Reply.json({ jsonrpc: '2.0', id: id ?? null, error: { code, message } }, status);

  r.post(CREDENTIALS, (ctx) => {
    const token = agentToken(ctx);
    const version = ctx.req.headers['mcp-protocol-version'];
    if (version !== undefined && !PROTOCOL_VERSIONS.includes(String(version))) {
      return rpcError(null, -32600, `Unsupported MCP-Protocol-Version: ${version}`, 400);
    }
    const accept = String(ctx.req.headers.accept ?? '*/*');
    if (!/application\/json|\*\/\*|application\/\*/.test(accept)) {
      return rpcError(null, -32600, 'This endpoint answers application/json.', 406);
    }
    let msg;
    try { msg = JSON.parse(ctx.text()); } catch { return rpcError(null, -32700, 'Parse error', 400); }
    if (!msg || typeof msg !== 'object' || Array.isArray(msg) || msg.jsonrpc !== '2.0' || typeof msg.method !== 'string') {
      return rpcError(msg?.id, -32600, 'Invalid Request');
    }
    if (!('id' in msg)) return Reply.empty(202);
    const params = msg.params ?? {};
    if (typeof params !== 'object' || Array.isArray(params)) return rpcError(msg.id, -32602, 'params must be an object');
    const ok = (result) => Reply.json({ jsonrpc: '2.0', id: msg.id, result });
    switch (msg.method) {
      case 'initialize':
        return ok({
          protocolVersion: PROTOCOL_VERSIONS.includes(params.protocolVersion) ? params.protocolVersion : PROTOCOL_VERSIONS[0],
          capabilities: { tools: { listChanged: false } },
          serverInfo: { name: 'orbiline-credentials', version: '1.0.0' },
        });
      case 'ping':
        return ok({});
      case 'tools/list':
        return ok({ tools: listed() });
      case 'tools/call': {
        const out = callTool(token, params);
        return out.error ? rpcError(msg.id, out.error.code, out.error.message) : ok(out.result);
      }
      default:
        return rpcError(msg.id, -32601, 'Method not found');
    }
  });
}
