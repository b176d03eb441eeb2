// The identity-server double: one HTTPS server on a loopback port that
// answers for every host name of the test build (the API, console, account
// and download hosts). Suites start it in-process with createDouble(), or as
// a process with start.mjs.
import { createServer } from 'node:https';
import { createServer as createPlainServer } from 'node:http';
import { Router, handler } from './lib/http.mjs';
import { defaultSettings, freshState } from './lib/state.mjs';
import { verifyDeviceRequest } from './lib/signature.mjs';
import { areas } from './routes/index.mjs';

export const TEST_HOSTS = {
  api: 'api.orbiline.test',
  console: 'console.orbiline.test',
  account: 'account.orbiline.test',
  download: 'download.orbiline.test',
};

const PAGE_PATHS = ['/oauth/authorize', '/oauth/authorize/decision', '/phone', '/phone/', '/connected', '/connect-failed'];

/**
 * @param {{cert: string|Buffer, key: string|Buffer, hosts?: Partial<typeof TEST_HOSTS>,
 *          listenHost?: string, port?: number, log?: (line: string) => void}} options
 */
export function createDouble(options) {
  const hosts = { ...TEST_HOSTS, ...(options.hosts ?? {}) };
  const double = {
    hosts,
    origins: Object.fromEntries(Object.entries(hosts).map(([k, h]) => [k, `https://${h}`])),
    settings: defaultSettings(),
    now: () => Date.now(),
    log: options.log ?? ((line) => process.stderr.write(`identity-server: ${line}\n`)),
    port: 0,
    reset() {
      Object.assign(double, freshState(double));
      double.settings = defaultSettings();
    },
    /** The first failure mode matching a request, counted down. */
    takeFailure(method, path) {
      const i = double.failures.findIndex((f) =>
        (!f.method || f.method === method) &&
        (f.path === path || (f.path.endsWith('*') && path.startsWith(f.path.slice(0, -1)))));
      if (i < 0) return null;
      const f = double.failures[i];
      if (f.times !== null) { f.times -= 1; if (f.times <= 0) double.failures.splice(i, 1); }
      return f;
    },
  };
  Object.assign(double, freshState(double));

  const router = new Router();
  router.guards.push((ctx, opts) => {
    if (opts.signed) ctx.device = verifyDeviceRequest(ctx, Boolean(opts.unconfirmed));
  });
  for (const area of areas) area.register(router, double);

  const handle = handler(router, double);
  const server = createServer({ cert: options.cert, key: options.key }, handle);
  // The person-facing pages (sign-in consent, phone, landing pages) also on a
  // plain loopback port, for a browser that neither resolves the .test names
  // nor trusts the test CA. The API stays on TLS only.
  const pages = createPlainServer((req, res) => {
    const path = String(req.url ?? '/').split('?')[0];
    if (PAGE_PATHS.some((p) => (p.endsWith('/') ? path.startsWith(p) : path === p))) return handle(req, res);
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('Only the sign-in and phone pages are served here.');
  });
  server.keepAliveTimeout = 1000;
  double.router = router;
  double.server = server;
  double.pagesPort = 0;
  double.startPages = (port = 0) => new Promise((resolve, reject) => {
    pages.once('error', reject);
    pages.listen(port, options.listenHost ?? '127.0.0.1', () => {
      double.pagesPort = /** @type {any} */ (pages.address()).port;
      resolve(double.pagesPort);
    });
  });
  double.start = () => new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(options.port ?? 0, options.listenHost ?? '127.0.0.1', () => {
      double.port = /** @type {any} */ (server.address()).port;
      resolve(double);
    });
  });
  double.stop = () => new Promise((resolve) => {
    server.closeAllConnections?.();
    if (pages.listening) { pages.closeAllConnections?.(); pages.close(); }
    server.close(() => resolve(undefined));
  });
  return double;
}
