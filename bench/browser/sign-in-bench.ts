// How long sign_in_browser takes to get a one-page login form submitted, beside
// a minimal DevTools script that fills the same form in the same tab of the
// same chromium (connect, then focus + Input.insertText for each field, then a
// click on the button), interleaved run by run.
//
// Each run starts with the tab already showing the form (put there, untimed,
// by the harness), so the tool neither navigates nor waits for the page: the
// settle and poll waits it prescribes are not part of the figure. Both times
// run to the moment the page server receives the POST. The tool's figure holds
// what only it does: the release of the login from the identity-server double
// (no phone approval: the double lets uses through), its field detection and
// its checks before each value is typed.
//
// Needs a test build (its mcp mode reaches the double's host names):
//   npx vite-node bench/browser/sign-in-bench.ts [--runs N] [--json FILE]
//   (QV_BUILD_DIR names the build; default build/debug)
import { connect } from 'node:net';
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';
import { startDouble } from '../../tests/frontend/support/double';
import { connectClient, executable, makeHome } from '../../tests/mcp/support/rig';
import { ClientFrames, startChromium, startLoginPages } from '../../tests/mcp/support/browser.mjs';

const argv = process.argv.slice(2);
const opt = (name: string, fallback: string) => { const i = argv.indexOf(`--${name}`); return i >= 0 ? argv[i + 1] : fallback; };
const runs = Number(opt('runs', '11'));
const jsonOut = opt('json', '');
const ITEM = 'itm_5e471e11';

/** A bare DevTools connection: WebSocket handshake, masked text frames, answers by id. */
async function devtools(endpoint: string) {
  const list = await (await fetch(`${endpoint}/json/list`)).json();
  const page = list.find((t: any) => t.type === 'page' && !t.url.startsWith('devtools://'));
  const ws = new URL(page.webSocketDebuggerUrl);
  const socket = connect(Number(ws.port), ws.hostname);
  const waiting = new Map<number, (m: any) => void>();
  const frames = new ClientFrames((text: string) => {
    const m = JSON.parse(text);
    waiting.get(m.id)?.(m);
    waiting.delete(m.id);
  });
  await new Promise<void>((resolve, reject) => {
    let head = Buffer.alloc(0);
    const onData = (c: Buffer) => {
      head = Buffer.concat([head, c]);
      const end = head.indexOf('\r\n\r\n');
      if (end < 0) return;
      socket.off('data', onData);
      if (!head.subarray(0, 12).toString().includes('101')) { reject(new Error('no upgrade')); return; }
      socket.on('data', (d: Buffer) => frames.push(d));
      if (head.length > end + 4) frames.push(head.subarray(end + 4));
      resolve();
    };
    socket.on('data', onData);
    socket.on('error', reject);
    socket.write(`GET ${ws.pathname} HTTP/1.1\r\nHost: ${ws.host}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n`
      + `Sec-WebSocket-Key: ${randomBytes(16).toString('base64')}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
  });
  let next = 1;
  const send = (method: string, params: object = {}) => new Promise<any>((resolve) => {
    const id = next++;
    waiting.set(id, resolve);
    const payload = Buffer.from(JSON.stringify({ id, method, params }));
    const len = payload.length;
    const header = len < 126 ? Buffer.from([0x81, 0x80 | len])
      : len < 65536 ? Buffer.from([0x81, 0x80 | 126, len >> 8, len & 255]) : null;
    if (!header) throw new Error('message too long for this script');
    const mask = randomBytes(4);
    for (let i = 0; i < len; i++) payload[i] ^= mask[i & 3];
    socket.write(Buffer.concat([header, mask, payload]));
  });
  const evaluate = (expression: string, userGesture = false) =>
    send('Runtime.evaluate', { expression, returnByValue: true, userGesture }).then((m) => m.result?.result?.value);
  return { send, evaluate, close: () => socket.destroy() };
}

const median = (xs: number[]) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

const [d, chromium, pages] = await Promise.all([startDouble(), startChromium(), startLoginPages()]);
const formUrl = `${pages.origin}/login`;
try {
  await d.control('POST', '/settings', { consent: 'approve', credential_approval: 'never' });
  d.double.vault.items.get(ITEM).public.fields.urls.push(formUrl);
  // When each release reached the double (its body read), to split the tool's time.
  const releases: number[] = [];
  const requests = d.double.requests;
  const push = requests.push.bind(requests);
  requests.push = (...records: any[]) => {
    for (const r of records) if (r.path === '/mcp/credentials/release') releases.push(performance.now());
    return push(...records);
  };
  const home = makeHome(d);
  const { client } = await connectClient(home, 'bench', { QUOREL_CDP_URL: chromium.endpoint });
  let changed = 0;
  client.setNotificationHandler(ToolListChangedNotificationSchema, async () => { changed += 1; });
  const opened: any = await client.callTool({ name: 'connect_quorel_vidor', arguments: {} });
  await d.browse(/\((https:\/\/[^ ]+)\)\. Ask them/.exec(opened.content[0].text)![1]);
  while (changed === 0) await new Promise((r) => setTimeout(r, 20));

  // Untimed: the tab shows the form, loaded and empty.
  const showForm = async () => {
    const c = await devtools(chromium.endpoint);
    await c.send('Page.navigate', { url: formUrl });
    while ((await c.evaluate('location.href + " " + document.readyState')) !== `${formUrl} complete`) {
      await new Promise((r) => setTimeout(r, 10));
    }
    c.close();
  };
  const posted = async (before: number) => {
    while (pages.posts.length === before) await new Promise((r) => setTimeout(r, 1));
    return pages.posts[before].at;
  };

  const tool = async () => {
    const before = pages.posts.length;
    const start = performance.now();
    const answer = client.callTool({ name: 'sign_in_browser', arguments: { item_id: ITEM, url: formUrl } }, undefined, { timeout: 60_000 });
    const at = await posted(before);
    const result: any = (await answer).structuredContent;
    if (result?.result !== 'signed_in') throw new Error(`sign_in_browser answered ${JSON.stringify(result)}`);
    const released = releases[releases.length - 1];
    split.before.push(released - start);
    split.after.push(at - released);
    return at - start;
  };
  const script = async () => {
    const before = pages.posts.length;
    const start = performance.now();
    const c = await devtools(chromium.endpoint);
    for (const [selector, value] of [['[name=email]', 'agent.tester@example.com'], ['[name=pw]', 'bench-password'], ['[name=otp]', '123456']]) {
      await c.evaluate(`document.querySelector(${JSON.stringify(selector)}).focus()`);
      await c.send('Input.insertText', { text: value });
    }
    await c.evaluate('document.querySelector("button[type=submit]").click()', true);
    const at = await posted(before);
    c.close();
    return at - start;
  };

  const times: Record<'tool' | 'script', number[]> = { tool: [], script: [] };
  const split = { before: [] as number[], after: [] as number[] };
  await showForm(); await tool(); await showForm(); await script(); // warm both paths
  split.before.length = 0; split.after.length = 0;
  for (let i = 0; i < runs; i++) {
    for (const which of (i % 2 ? ['script', 'tool'] : ['tool', 'script']) as ('tool' | 'script')[]) {
      await showForm();
      times[which].push(which === 'tool' ? await tool() : await script());
    }
  }
  await client.close();
  home.remove();

  const figures = {
    exe: executable(), runs,
    tool_ms: median(times.tool), script_ms: median(times.script),
    ratio: median(times.tool) / median(times.script),
    call_to_release_ms: median(split.before), release_to_post_ms: median(split.after),
    all: times,
  };
  console.log(`sign_in_browser call → form POST, one-page form, ${runs} interleaved runs (medians)`);
  console.log(`  sign_in_browser (mcp)   ${figures.tool_ms.toFixed(1)} ms`);
  console.log(`  minimal DevTools script ${figures.script_ms.toFixed(1)} ms`);
  console.log(`  ratio                   ${figures.ratio.toFixed(2)}×`);
  console.log(`  the tool's time: call → release request at the double ${figures.call_to_release_ms.toFixed(1)} ms, `
    + `release request → POST ${figures.release_to_post_ms.toFixed(1)} ms`);
  if (jsonOut) writeFileSync(jsonOut, JSON.stringify(figures, null, 2));
} finally {
  await Promise.all([pages.stop(), chromium.stop(), d.stop()]);
}
