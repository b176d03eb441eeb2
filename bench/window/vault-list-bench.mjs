// Vault list benchmark (not a test): a vault of 2,000 items served by the
// identity-server double, in the real window. It times
//   - the list drawn after a vault read: from the read's answer being kept
//     (mark qv-vault-read) to the list drawn (mark qv-list-drawn) and to the
//     next painted frame, over loud refreshes from the sync button;
//   - a search keystroke: from the key's keydown in the search box to the
//     list drawn and to the next painted frame, typed through WebDriver;
//     beside it, interleaved, a keystroke that leaves the search words as they
//     are (a space after the last word), which draws the same list again.
// Under Xvfb, against a test build (it needs WebDriver and the double's
// routing), best a RelWithDebInfo one:
//   cmake -S . -B build/relwin -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TEST_BUILD=ON -DQV_TESTS=OFF
//   cmake --build build/relwin -j4
//   QV_BUILD_DIR=build/relwin xvfb-run -a dbus-run-session -- node bench/window/vault-list-bench.mjs [samples]
import { waitFor, withApp } from '../../tests/e2e/support/harness.mjs';
import { startIdentityDouble } from '../../tests/e2e/support/double.mjs';
import { pairByClicking } from '../../tests/e2e/support/window.mjs';
import { manyItems } from '../../tests/identity-server/data/vault.mjs';

const samples = Number(process.argv[2] ?? 40);
const COUNT = 2000;

const stats = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return `median ${at(0.5).toFixed(1).padStart(6)} ms · p95 ${at(0.95).toFixed(1).padStart(6)} ms · n ${s.length}`;
};

// In the page: records, for each keydown in the search box, the time to the
// list being drawn and to the frame after it.
const watchKeys = `
  window.__qvKeys = [];
  const search = document.getElementById('search');
  let start = null;
  search.addEventListener('keydown', () => { start = performance.now(); }, true);
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      if (e.name !== 'qv-list-drawn' || start === null) continue;
      const t0 = start; start = null;
      const drawn = e.startTime - t0;
      requestAnimationFrame(() => setTimeout(() => window.__qvKeys.push({ drawn, painted: performance.now() - t0 }), 0));
    }
  }).observe({ type: 'mark' });
  done(true);`;

const watchReads = `
  window.__qvReads = [];
  let read = null;
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) {
      if (e.name === 'qv-vault-read') read = e.startTime;
      else if (e.name === 'qv-list-drawn' && read !== null) {
        const t0 = read; read = null;
        const drawn = e.startTime - t0;
        requestAnimationFrame(() => setTimeout(() => window.__qvReads.push({ drawn, painted: performance.now() - t0 }), 0));
      }
    }
  }).observe({ type: 'mark' });
  done(true);`;

const idp = await startIdentityDouble();
idp.double.reset();
for (const it of manyItems(COUNT - idp.double.vault.items.size)) idp.double.vault.items.set(it.public.id, it);
try {
  await withApp({ extraEnv: idp.env('auto') }, async (app) => {
    await pairByClicking(app, idp);
    // Every profile's items in the one list.
    await app.page(`localStorage.setItem('quorel.vidor.profile', 'all'); done(true)`);
    const keys = [['keyDown', '\uE009'], ['keyDown', 'f'], ['keyUp', 'f'], ['keyUp', '\uE009']].map(([type, value]) => ({ type, value }));
    await app.wd.request('POST', `/session/${app.wd.session}/actions`, { actions: [{ type: 'key', id: 'keyboard', actions: keys }] });
    // Only the rows near the view are drawn; each tells the size of the whole list.
    const listed = () => app.page(`done(Number(document.querySelector('.list [data-item]')?.getAttribute('aria-setsize') ?? 0))`);
    await waitFor('the 2,000 rows', async () => (await listed()) >= COUNT, { timeout: 60_000 });

    await app.page(watchReads);
    const reading = () => app.page(`done(document.querySelector('.syncctl .syncbtn').getAttribute('aria-busy') === 'true')`);
    for (let i = 0; i < samples / 2; i++) {
      const before = await app.page(`done(window.__qvReads.length)`);
      // The control ignores a click while a read is under way (a timed refresh, or the last click's read
      // still settling): wait for it to end, and click again when a click started no read.
      for (let attempt = 1; ; attempt++) {
        await waitFor('no read under way', async () => !(await reading()), { timeout: 30_000 });
        await app.wd.click('.syncctl .syncbtn');
        const drawn = await waitFor('the redrawn list', async () => (await app.page(`done(window.__qvReads.length)`)) > before, { timeout: 10_000 })
          .then(() => true, () => false);
        if (drawn) break;
        if (attempt >= 3) throw new Error(`no list drawn after ${attempt} clicks on the sync control`);
      }
    }
    const reads = await app.page(`done(window.__qvReads)`);

    await app.page(watchKeys);
    await app.wd.click('#search');
    const typed = { narrowing: [], same: [] };
    const word = 'server';
    for (let i = 0; typed.narrowing.length < samples; i++) {
      // One narrowing keystroke, then one that draws the same list again, then clear.
      for (const [kind, key] of [['narrowing', word[i % word.length]], ['same', ' ']]) {
        const before = await app.page(`done(window.__qvKeys.length)`);
        await app.wd.keys(key);
        await waitFor('the keystroke drawn', async () => (await app.page(`done(window.__qvKeys.length)`)) > before, { timeout: 10_000 });
        const [last] = await app.page(`done(window.__qvKeys.slice(-1))`);
        typed[kind].push(last);
      }
      await app.page(`const s = document.getElementById('search'); s.value = ''; s.dispatchEvent(new Event('input')); done(true)`);
      await app.page(`window.__qvKeys.length = 0; done(true)`);
    }
    const drawnRows = await app.page(`done(document.querySelectorAll('.list [data-item]').length)`);
    console.log(`vault of ${COUNT} items (${await listed()} rows listed at the end, ${drawnRows} of them drawn)`);
    console.log(`list after a vault read, drawn          ${stats(reads.map((r) => r.drawn))}`);
    console.log(`list after a vault read, painted        ${stats(reads.map((r) => r.painted))}`);
    console.log(`search keystroke, narrowing, drawn      ${stats(typed.narrowing.map((r) => r.drawn))}`);
    console.log(`search keystroke, narrowing, painted    ${stats(typed.narrowing.map((r) => r.painted))}`);
    console.log(`search keystroke, same words, drawn     ${stats(typed.same.map((r) => r.drawn))}`);
    console.log(`search keystroke, same words, painted   ${stats(typed.same.map((r) => r.painted))}`);
  });
} finally {
  await idp.stop();
}
