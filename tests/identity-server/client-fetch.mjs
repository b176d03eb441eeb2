// A fetch for Node suites that reaches the double under its production-shaped
// origins (https://api.orbiline.test and the other hosts, default port)
// without touching the machine: the names are sent to the double's loopback
// port, TLS checks the test CA and the host name as usual. Loopback http
// addresses (the sign-in callback) go out directly; any other host fails like
// an unreachable network.
import { request as httpsRequest } from 'node:https';
import { request as httpRequest } from 'node:http';
import { readFileSync } from 'node:fs';
import { TEST_HOSTS } from './server.mjs';

const NULL_BODY = new Set([101, 103, 204, 205, 304]);

function headerObject(h) {
  if (!h) return {};
  if (typeof h.forEach === 'function' && !Array.isArray(h)) { const o = {}; h.forEach((v, k) => { o[k] = v; }); return o; }
  if (Array.isArray(h)) return Object.fromEntries(h);
  return { ...h };
}

/**
 * @param {{port: number, ca: string|Buffer, hosts?: string[]}} double
 * @returns {(input: string|URL, init?: any) => Promise<Response>}
 */
export function doubleFetch(double) {
  const ca = typeof double.ca === 'string' && !double.ca.includes('BEGIN') ? readFileSync(double.ca) : double.ca;
  const hosts = new Set((double.hosts ?? Object.values(TEST_HOSTS)).map((h) => h.toLowerCase()));

  const once = (url, init) => new Promise((resolve, reject) => {
    const headers = headerObject(init.headers);
    const body = init.body === undefined || init.body === null ? null : Buffer.from(init.body);
    if (body) headers['Content-Length'] = String(body.length);
    let req;
    const onResponse = (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const h = new Headers();
        for (const [k, v] of Object.entries(res.headers)) if (v !== undefined) h.set(k, Array.isArray(v) ? v.join(', ') : v);
        const status = res.statusCode ?? 0;
        resolve(new Response(NULL_BODY.has(status) ? null : Buffer.concat(chunks), { status, headers: h }));
      });
      res.on('error', reject);
    };
    const common = { method: init.method ?? 'GET', headers, path: url.pathname + url.search };
    if (url.protocol === 'https:' && hosts.has(url.hostname) && (url.port === '' || url.port === '443')) {
      req = httpsRequest({ ...common, host: '127.0.0.1', port: double.port, servername: url.hostname, ca,
        headers: { ...headers, Host: url.host }, agent: false }, onResponse);
    } else if (url.protocol === 'https:' && url.hostname === '127.0.0.1' && Number(url.port) === double.port) {
      req = httpsRequest({ ...common, host: '127.0.0.1', port: double.port, ca, agent: false }, onResponse);
    } else if (url.protocol === 'http:' && url.hostname === '127.0.0.1') {
      req = httpRequest({ ...common, host: '127.0.0.1', port: Number(url.port || 80), agent: false }, onResponse);
    } else {
      reject(new TypeError(`fetch failed: ${url.host} is not reachable from the tests`));
      return;
    }
    req.on('error', (e) => reject(Object.assign(new TypeError('fetch failed'), { cause: e })));
    if (init.signal) init.signal.addEventListener('abort', () => req.destroy(new Error('aborted')), { once: true });
    req.end(body ?? undefined);
  });

  return async (input, init = {}) => {
    let url = new URL(String(input));
    let current = init;
    for (let hops = 0; ; hops++) {
      const res = await once(url, current);
      if (res.status < 300 || res.status >= 400 || !res.headers.get('location')) return res;
      const mode = current.redirect ?? 'follow';
      if (mode === 'error') throw new TypeError('fetch failed: redirect refused');
      if (mode === 'manual' || hops >= 5) return res;
      url = new URL(res.headers.get('location'), url);
      if (res.status === 303 || ((res.status === 301 || res.status === 302) && current.method === 'POST')) {
        current = { ...current, method: 'GET', body: undefined };
      }
    }
  };
}

/** A browser stand-in: follows every redirect and answers the final response with its address. */
export async function browse(fetchImpl, url, init = {}) {
  let u = new URL(url);
  let current = { ...init, redirect: 'manual' };
  for (let i = 0; i < 8; i++) {
    const res = await fetchImpl(u.toString(), current);
    const loc = res.headers.get('location');
    if (res.status >= 300 && res.status < 400 && loc) {
      u = new URL(loc, u);
      current = { redirect: 'manual' };
      continue;
    }
    return { url: u.toString(), response: res };
  }
  throw new Error('too many redirects');
}
