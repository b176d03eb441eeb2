// Redraw benchmark (not a test): pairs a test build with the identity-server
// double, then times full redraws of the app phase in the real window (the
// section switch redraws the banner, the navigation and the main area), and
// prints the front end's sizes, plain and brotli-compressed. Under Xvfb:
//   xvfb-run -a dbus-run-session -- node bench/window/redraw-bench.mjs [redraws]
// The build is QV_BUILD_DIR's (default build/debug, which is a test build).
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

import { root, waitFor, withApp } from '../../tests/e2e/support/harness.mjs';
import { startIdentityDouble } from '../../tests/e2e/support/double.mjs';

const redraws = Number(process.argv[2] ?? 200);
const idp = await startIdentityDouble();
idp.double.settings.auto = { decision: 'approve', after_polls: 0 };
try {
  await withApp({ extraEnv: idp.env('auto') }, async (app) => {
    await waitFor('welcome', async () => (await app.page(`done(document.getElementById('app').dataset.phase)`)) === 'welcome');
    await app.wd.click('.solo .btn.primary');
    await waitFor('the app phase', async () => (await app.page(`done(document.getElementById('app').dataset.phase)`)) === 'app', { timeout: 30_000 });
    await waitFor('the vault', async () => (await app.page(`done(document.querySelector('.nav .c')?.textContent ?? '0')`)) !== '0');
    const times = await app.page(`
      // The page's clock is coarse: each sample is the mean of a batch of 20 redraws.
      const nav = () => [...document.querySelectorAll('.nav .nl')];
      const out = { home: [], vidor: [] };
      for (let i = 0; i < arguments[0] / 20; i++) {
        for (const [k, n] of [['home', 0], ['vidor', 1]]) {
          const t = performance.now();
          for (let j = 0; j < 20; j++) nav()[n].click();
          out[k].push((performance.now() - t) / 20);
        }
      }
      done(out);`, redraws);
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const items = await app.page(`done(document.querySelectorAll('.irow').length)`);
    console.log(`full redraws of the app phase, ${redraws} each (medians):`);
    console.log(`  home section        ${median(times.home).toFixed(3)} ms`);
    console.log(`  vault section       ${median(times.vidor).toFixed(3)} ms (${items} rows)`);
  });
} finally {
  await idp.stop();
}

const dist = join(root, 'frontend/dist/assets');
for (const name of readdirSync(dist).filter((n) => /\.(js|css)$/.test(n))) {
  const bytes = readFileSync(join(dist, name));
  const br = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
  console.log(`${name.endsWith('.js') ? 'script    ' : 'stylesheet'} ${(bytes.length / 1024).toFixed(1).padStart(6)} KiB, brotli ${(br.length / 1024).toFixed(1).padStart(5)} KiB`);
}
