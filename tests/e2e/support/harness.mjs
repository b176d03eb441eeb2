// Drives the real window app (test build) through WebKitWebDriver.
//
// Each App gets its own temporary HOME and XDG folders, its own inspector
// and driver ports, and is ended by its pid. The desktop doubles (tray
// watcher, screensaver) and X window queries go through
// desktop_doubles.py. A minimal W3C WebDriver client over fetch is enough:
// the tests only run scripts in the page and take screenshots.
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const root = resolve(here, '../../..');
export const buildDir = process.env.QV_BUILD_DIR ?? join(root, 'build/debug');
export const appBinary = join(buildDir, 'quorel-desktop');
export const outputDir = join(buildDir, 'test-output', 'e2e');
const doubles = join(here, 'desktop_doubles.py');
const python = existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function freePort() {
  const server = createServer();
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

async function portOpen(port) {
  return new Promise((res) => {
    const s = connect(port, '127.0.0.1');
    s.once('connect', () => {
      s.destroy();
      res(true);
    });
    s.once('error', () => res(false));
  });
}

export async function waitFor(what, check, { timeout = 20_000, every = 50 } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(every);
  }
}

/** Runs a desktop_doubles.py command that answers at once. */
export function desktopTool(env, ...args) {
  const r = spawnSync(python, [doubles, ...args], { env, encoding: 'utf8', timeout: 10_000 });
  if (r.status !== 0) throw new Error(`desktop_doubles ${args.join(' ')}: ${r.stderr || r.error}`);
  const out = r.stdout.trim();
  return out ? JSON.parse(out) : null;
}

/** A long-running double (watcher, screensaver); resolves once it owns its name. */
export async function startDouble(env, ...args) {
  const child = spawn(python, [doubles, ...args], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const lines = [];
  child.stdout.setEncoding('utf8');
  let buffer = '';
  child.stdout.on('data', (d) => {
    buffer += d;
    for (let nl; (nl = buffer.indexOf('\n')) >= 0; ) {
      lines.push(JSON.parse(buffer.slice(0, nl)));
      buffer = buffer.slice(nl + 1);
    }
  });
  // Loading GObject's bindings alone takes seconds on a busy machine.
  await waitFor(`${args[0]} double`, () => lines.some((l) => l.ready), { timeout: 60_000 });
  return {
    lines,
    stop() {
      if (child.exitCode === null) child.kill('SIGTERM');
    },
  };
}

/** A fresh home with the XDG folders the app resolves. */
export function makeHome() {
  const base = mkdtempSync(join(tmpdir(), 'qv-e2e-'));
  const dirs = {
    HOME: join(base, 'home'),
    XDG_CONFIG_HOME: join(base, 'config'),
    XDG_CACHE_HOME: join(base, 'cache'),
    XDG_DATA_HOME: join(base, 'data'),
    XDG_STATE_HOME: join(base, 'state'),
    XDG_RUNTIME_DIR: join(base, 'run'),
  };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true, mode: 0o700 });
  chmodSync(dirs.XDG_RUNTIME_DIR, 0o700);
  return {
    base,
    dirs,
    openFiles: join(dirs.XDG_RUNTIME_DIR, 'com.quorel.vidor', 'open-files'),
    env(extra = {}) {
      return {
        PATH: process.env.PATH,
        DISPLAY: process.env.DISPLAY,
        XAUTHORITY: process.env.XAUTHORITY,
        DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS,
        // No system bus: the session lock then comes from the screensaver double.
        DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=/nonexistent/qv-e2e-system-bus',
        NO_AT_BRIDGE: '1',
        GDK_BACKEND: 'x11',
        LANG: 'C.UTF-8',
        ...dirs,
        ...extra,
      };
    },
    putOpenCopy() {
      const dir = join(this.openFiles, '0123456789abcdef');
      mkdirSync(dir, { recursive: true });
      writeFileSync(join(dir, 'copy.txt'), 'decrypted copy');
    },
    // A WebKit process that is still ending may write its shader cache for a
    // moment longer: try again a few times before giving up on the folder.
    remove() {
      for (let i = 0; ; i++) {
        try {
          rmSync(base, { recursive: true, force: true, maxRetries: 5, retryDelay: 100 });
          return;
        } catch (e) {
          if (i >= 10) throw e;
          Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 200);
        }
      }
    },
  };
}

class WebDriver {
  constructor(port) {
    this.base = `http://127.0.0.1:${port}`;
  }
  async request(method, path, body) {
    const res = await fetch(this.base + path, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (json.value && json.value.error) throw new Error(`webdriver ${path}: ${json.value.error}: ${json.value.message}`);
    return json.value;
  }
  async newSession() {
    const v = await this.request('POST', '/session', { capabilities: {} });
    this.session = v.sessionId;
    return v;
  }
  /** Runs an async script; `done` is its last argument. */
  executeAsync(script, args = []) {
    return this.request('POST', `/session/${this.session}/execute/async`, { script, args });
  }
  screenshot() {
    return this.request('GET', `/session/${this.session}/screenshot`);
  }
  /** The first element the CSS selector finds, as a WebDriver element reference. */
  async find(css) {
    const v = await this.request('POST', `/session/${this.session}/element`, { using: 'css selector', value: css });
    return Object.values(v)[0];
  }
  /** A pointer click on the element, as a person makes it (the driver scrolls it into view and checks it can be hit). */
  async click(css) {
    // A screen that redrew between the look-up and the click is looked up again.
    for (let i = 0; ; i++) {
      try {
        const id = await this.find(css);
        return await this.request('POST', `/session/${this.session}/element/${id}/click`, {});
      } catch (e) {
        if (i >= 4 || !/stale element/.test(e.message)) throw e;
        await sleep(100);
      }
    }
  }
  /** Text typed into the element; for a file input, the path of the file it picks (WebDriver's own file upload, no dialog). */
  async type(css, text) {
    const id = await this.find(css);
    return this.request('POST', `/session/${this.session}/element/${id}/value`, { text });
  }
  /** Key presses sent to the focused element. */
  keys(text) {
    return this.request('POST', `/session/${this.session}/actions`, {
      actions: [{ type: 'key', id: 'keyboard', actions: [...text].flatMap((k) => [{ type: 'keyDown', value: k }, { type: 'keyUp', value: k }]) }],
    });
  }
  /** Keys pressed together, then let go in reverse (Control and K: a shortcut). */
  chord(...keys) {
    return this.request('POST', `/session/${this.session}/actions`, {
      actions: [{ type: 'key', id: 'keyboard', actions: [...keys.map((k) => ({ type: 'keyDown', value: k })), ...keys.reverse().map((k) => ({ type: 'keyUp', value: k }))] }],
    });
  }
  setWindowRect(width, height) {
    return this.request('POST', `/session/${this.session}/window/rect`, { width, height });
  }
}

/** One run of the app under test. */
export class App {
  constructor(home, { extraEnv = {}, args = [], binary = appBinary } = {}) {
    this.home = home;
    this.extraEnv = extraEnv;
    this.args = args;
    // A test that installs an update starts a copy of the app in a folder of its own.
    this.binary = binary;
    this.stdout = '';
    this.stderr = '';
  }

  async start() {
    this.inspector = await freePort();
    this.env = this.home.env({ WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${this.inspector}`, ...this.extraEnv });
    this.started = Date.now();
    this.child = spawn(this.binary, this.args, { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stdout.on('data', (d) => (this.stdout += d));
    this.child.stderr.on('data', (d) => (this.stderr += d));
    this.exited = once(this.child, 'exit').then(([code, signal]) => ({ code, signal }));
    await waitFor('the inspector port', async () => this.child.exitCode !== null || (await portOpen(this.inspector)));
    if (this.child.exitCode !== null) throw new Error(`the app ended at start: ${this.stderr}`);
    const driverPort = await freePort();
    this.driver = spawn('WebKitWebDriver', [`--port=${driverPort}`, `--target=127.0.0.1:${this.inspector}`], {
      env: this.env,
      stdio: 'ignore',
    });
    this.wd = new WebDriver(driverPort);
    await waitFor('the driver', () => portOpen(driverPort));
    await waitFor('a session', async () => {
      try {
        await this.wd.newSession();
        return true;
      } catch {
        return false;
      }
    });
    // The page has installed its global API and run its bootstrap.
    await waitFor('the page', async () => {
      const phase = await this.page(`done(window.quorelShell ? document.getElementById('app').dataset.phase || '' : '')`);
      return phase !== '';
    });
    return this;
  }

  /** Runs `body` in the page; it ends by calling done(value). */
  page(body, ...args) {
    return this.wd.executeAsync(`const done = arguments[arguments.length - 1]; ${body}`, args);
  }

  /** Calls a command through the page's global API: {ok, value} or {ok: false, failure}. */
  invoke(cmd, args) {
    return this.page(
      `quorelShell.invoke(arguments[0], arguments[1]).then(v => done({ ok: true, value: v }), e => done({ ok: false, failure: e }))`,
      cmd,
      args ?? {},
    );
  }

  /** Every event the page has received so far (test build only). */
  events() {
    return this.page('done(quorelShell.recordedEvents())');
  }

  async waitForEvent(event, payload, timeout = 20_000) {
    return waitFor(`${event} ${JSON.stringify(payload)}`, async () => {
      const all = await this.events();
      return all.filter((e) => e.event === event && JSON.stringify(e.payload) === JSON.stringify(payload)).length;
    }, { timeout });
  }

  xwindow() {
    return desktopTool(this.env, 'xwindow', 'Quorel Vidor');
  }

  async screenshot(name) {
    mkdirSync(outputDir, { recursive: true });
    const png = await this.wd.screenshot();
    const path = join(outputDir, `${name}.png`);
    writeFileSync(path, Buffer.from(png, 'base64'));
    return path;
  }

  /** The pids of the app's WebKit child processes. */
  webProcesses(kind = 'WebKitWebProcess') {
    const out = [];
    for (const pid of readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
      try {
        const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
        const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
        const comm = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
        if (ppid === this.child.pid && comm.startsWith(kind.slice(0, 15))) out.push(Number(pid));
      } catch {
        // gone meanwhile
      }
    }
    return out;
  }

  async stop() {
    if (this.driver && this.driver.exitCode === null) this.driver.kill('SIGTERM');
    if (!this.child) return;
    const helpers = this.webProcesses('WebKit');
    if (this.child.exitCode === null && this.child.signalCode === null) {
      this.child.kill('SIGTERM');
      await Promise.race([this.exited, sleep(3000)]);
      if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
    }
    // WebKit's processes end once their parent has gone; the home folder is
    // removed after them.
    await waitFor('the WebKit processes to end', () => helpers.every((pid) => !existsSync(`/proc/${pid}`)), {
      timeout: 5000,
    }).catch(() => helpers.forEach((pid) => { try { process.kill(pid, 'SIGKILL'); } catch {} }));
  }
}

/**
 * Starts the app once per test, with a fresh home that is removed at the
 * end; with `options.home`, in that home, which the caller removes (a
 * second start over what the first one left).
 */
export async function withApp(options, body) {
  const home = options.home ?? makeHome();
  const app = new App(home, options);
  try {
    if (options.before) await options.before(home);
    await app.start();
    return await body(app, home);
  } finally {
    await app.stop();
    if (!options.home) home.remove();
  }
}
