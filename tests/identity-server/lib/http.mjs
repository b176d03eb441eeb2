// Request handling of the double: a small router over node:http(s) requests,
// the identity server's error shape, CORS for the app's page origin, and the
// failure modes the control API sets.
import { URL } from 'node:url';

/** An answer with the identity server's error shape {"detail": {"code", "message", …}}. */
export class HttpError extends Error {
  /**
   * @param {number} status
   * @param {string} code
   * @param {string} message
   * @param {Record<string, unknown>} [extra]
   * @param {Record<string, string>} [headers]  sent with the answer (a 401's challenge)
   */
  constructor(status, code, message, extra = {}, headers = {}) {
    super(message);
    this.status = status;
    this.code = code;
    this.extra = extra;
    this.headers = headers;
  }
}

/** An OAuth endpoint's error shape {"error", "error_description"}. */
export class OAuthError extends Error {
  constructor(status, error, description) {
    super(description);
    this.status = status;
    this.error = error;
  }
}

/** A finished answer that a handler builds itself (pages, redirects). */
export class Reply {
  constructor(status, headers, body) {
    this.status = status;
    this.headers = headers;
    this.body = body;
  }
  static html(body, status = 200) {
    return new Reply(status, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' }, body);
  }
  static redirect(location) {
    return new Reply(302, { Location: location, 'Cache-Control': 'no-store' }, '');
  }
  static json(value, status = 200) {
    return new Reply(status, { 'Content-Type': 'application/json' }, JSON.stringify(value));
  }
  static empty(status = 204) {
    return new Reply(status, {}, '');
  }
}

export const ALLOWED_HEADERS = 'Content-Type, Accept, Authorization, X-Quorel-Device, X-Quorel-Time, X-Quorel-Signature';
const ALLOWED_METHODS = 'GET, POST, PUT, PATCH, DELETE';

/**
 * The router: routes are registered by method and a path pattern whose
 * ":name" segments match one raw segment (percent-decoded for the handler).
 */
export class Router {
  constructor() {
    /** @type {{method: string, parts: string[], handler: Function, options: object}[]} */
    this.routes = [];
    /** @type {((ctx: any) => Promise<void> | void)[]} */
    this.guards = [];
  }

  /**
   * @param {string} method
   * @param {string} pattern
   * @param {(ctx: any) => any} handler
   * @param {{signed?: boolean, unconfirmed?: boolean}} [options]
   */
  add(method, pattern, handler, options = {}) {
    this.routes.push({ method, parts: pattern.split('/'), handler, options });
  }
  get(p, h, o) { this.add('GET', p, h, o); }
  post(p, h, o) { this.add('POST', p, h, o); }
  put(p, h, o) { this.add('PUT', p, h, o); }
  patch(p, h, o) { this.add('PATCH', p, h, o); }
  delete(p, h, o) { this.add('DELETE', p, h, o); }

  /** Finds the route of a raw path; answers the route, its params, and whether the path exists with another method. */
  match(method, rawPath) {
    const parts = rawPath.split('/');
    let pathKnown = false;
    for (const route of this.routes) {
      if (route.parts.length !== parts.length) continue;
      const params = {};
      let ok = true;
      for (let i = 0; i < parts.length; i++) {
        const want = route.parts[i];
        if (want.startsWith(':')) {
          if (parts[i] === '') { ok = false; break; }
          try { params[want.slice(1)] = decodeURIComponent(parts[i]); } catch { ok = false; break; }
        } else if (want !== parts[i]) { ok = false; break; }
      }
      if (!ok) continue;
      pathKnown = true;
      if (route.method === method) return { route, params, pathKnown };
    }
    return { route: null, params: {}, pathKnown };
  }
}

/** Reads the whole request body, refusing more than `limit` bytes. */
export function readBody(req, limit = 80 * 1024 * 1024) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > limit) { reject(new HttpError(413, 'too_large', 'The request body is too large.')); req.destroy(); return; }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function corsHeaders(origin, allowedOrigins) {
  if (!origin || !allowedOrigins.includes(origin)) return {};
  return {
    'Access-Control-Allow-Origin': origin,
    Vary: 'Origin',
    'Access-Control-Expose-Headers': 'X-Quorel-Server-Time',
  };
}

/**
 * The request handler of the double.
 * @param {Router} router
 * @param {any} double  the double's state and settings (see server.mjs)
 */
export function handler(router, double) {
  return async (req, res) => {
    const origin = typeof req.headers.origin === 'string' ? req.headers.origin : undefined;
    const cors = corsHeaders(origin, double.settings.allowed_origins);
    const send = (status, headers, body) => {
      if (res.headersSent || res.destroyed) return;
      const all = { ...cors, 'X-Quorel-Server-Time': String(Math.floor(Date.now() / 1000)), ...headers };
      const bytes = Buffer.isBuffer(body) ? body : Buffer.from(body ?? '', 'utf8');
      all['Content-Length'] = String(bytes.length);
      res.writeHead(status, all);
      res.end(bytes);
    };
    const sendJson = (status, value, headers = {}) => send(status, { 'Content-Type': 'application/json', ...headers }, JSON.stringify(value));

    let body;
    try { body = await readBody(req); } catch (e) {
      if (e instanceof HttpError) sendJson(e.status, { detail: { code: e.code, message: e.message } });
      return;
    }
    const rawTarget = req.url ?? '/';
    const q = rawTarget.indexOf('?');
    const rawPath = q < 0 ? rawTarget : rawTarget.slice(0, q);
    const host = String(req.headers.host ?? '').toLowerCase();
    const record = {
      at: Date.now(), method: req.method, host, target: rawTarget, path: rawPath,
      headers: { ...req.headers }, body: body.toString('utf8'), status: 0,
    };
    const isControl = rawPath.startsWith('/__control/');
    if (!isControl) double.requests.push(record);

    // CORS preflight: answered for the app's page origin only.
    if (req.method === 'OPTIONS') {
      if (!cors['Access-Control-Allow-Origin']) { record.status = 403; send(403, {}, ''); return; }
      record.status = 204;
      send(204, {
        'Access-Control-Allow-Methods': ALLOWED_METHODS,
        'Access-Control-Allow-Headers': ALLOWED_HEADERS,
        'Access-Control-Max-Age': '600',
      }, '');
      return;
    }

    if (!isControl) {
      const failure = double.takeFailure(req.method, rawPath);
      if (failure) {
        if (failure.delay_ms) await new Promise((r) => setTimeout(r, failure.delay_ms));
        if (failure.drop) { record.status = -1; req.socket.destroy(); return; }
        if (failure.status !== undefined) {
          record.status = failure.status;
          if (failure.raw !== undefined) send(failure.status, { 'Content-Type': failure.content_type ?? 'text/html' }, failure.raw);
          else if (failure.body !== undefined) sendJson(failure.status, failure.body);
          else send(failure.status, failure.location ? { Location: failure.location } : {}, '');
          return;
        }
      }
    }

    const url = new URL(rawTarget, 'https://double.invalid');
    const { route, params, pathKnown } = router.match(req.method ?? 'GET', rawPath);
    const ctx = {
      req, host, method: req.method, rawTarget, path: rawPath, query: url.searchParams, params,
      body, origin, double, device: null,
      text: () => body.toString('utf8'),
      json: () => {
        if (body.length === 0) return {};
        const type = String(req.headers['content-type'] ?? '').split(';')[0].trim().toLowerCase();
        if (type !== 'application/json') throw new HttpError(415, 'unsupported_media_type', 'The request body must be sent as JSON.');
        try { return JSON.parse(body.toString('utf8')); } catch {
          throw new HttpError(400, 'invalid_json', 'The request body is not JSON.');
        }
      },
      form: () => new URLSearchParams(body.toString('utf8')),
    };
    try {
      if (!route) {
        if (pathKnown) throw new HttpError(405, 'method_not_allowed', 'That method is not served here.');
        throw new HttpError(404, 'not_found', 'Nothing is served at this address.');
      }
      for (const guard of router.guards) await guard(ctx, route.options);
      const out = await route.handler(ctx);
      if (out instanceof Reply) { record.status = out.status; send(out.status, out.headers, out.body); return; }
      record.status = 200;
      sendJson(200, out ?? {});
    } catch (e) {
      if (e instanceof HttpError) {
        record.status = e.status;
        sendJson(e.status, { detail: { code: e.code, message: e.message, ...e.extra } }, e.headers);
      } else if (e instanceof OAuthError) {
        record.status = e.status;
        sendJson(e.status, { error: e.error, error_description: e.message });
      } else {
        record.status = 500;
        double.log(`internal error on ${req.method} ${rawTarget}: ${e?.stack ?? e}`);
        sendJson(500, { detail: { code: 'internal', message: 'The double failed on this request.' } });
      }
    }
  };
}

/** Escapes text for an HTML page. */
export function esc(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

/** A small page in the double's own look (no script; forms only). */
export function page(title, inner) {
  return `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>${esc(title)}</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>body{font:16px system-ui,sans-serif;margin:2.5em auto;max-width:34em;padding:0 1em;color:#1d2330}
h1{font-size:1.4em}.note{color:#5b6477;font-size:.9em}.card{border:1px solid #d4d8e1;border-radius:10px;padding:1em;margin:1em 0}
.number{font-size:2.2em;font-weight:700;letter-spacing:.05em}button{font:inherit;padding:.5em 1.2em;margin-right:.6em;border-radius:8px;border:1px solid #9aa3b5;background:#fff;cursor:pointer}
button.primary{background:#2754d8;color:#fff;border-color:#2754d8}</style></head>
<body><p class="note">Orbiline — local test stand-in</p><h1>${esc(title)}</h1>${inner}</body></html>`;
}
