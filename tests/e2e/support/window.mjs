// What the window tests share: the two sizes and themes every screen is
// photographed at, the layout check behind each photograph, the phase of the
// page, and a pairing and an unlock made by clicking against the double, for
// the tests that start from a paired window.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { sleep, waitFor } from './harness.mjs';

export const SIZES = [[1040, 720], [900, 600]];
export const THEMES = { light: {}, dark: { GTK_THEME: 'Adwaita:dark' } };

export function stateFile(home) {
  const file = join(home.dirs.XDG_CONFIG_HOME, 'com.quorel.vidor', 'state.json');
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null;
}

export const phase = (app) => app.page(`done(document.getElementById('app').dataset.phase)`);
export const stageText = (app) => app.page(`done(document.getElementById('stage').innerText)`);
export const waitPhase = (app, want, timeout = 30_000) => waitFor(`phase ${want}`, async () => (await phase(app)) === want, { timeout });

/** The test build hands the page the double's hosts: the welcome screen names its download host. */
export async function welcomeOnDouble(app) {
  await waitPhase(app, 'welcome');
  assert.match(await stageText(app), /updates from download\.orbiline\.test/);
}

/** What a screen leaves outside the window or on top of itself: nothing, when all is well. */
export async function layoutFaults(app) {
  return app.page(`
    const faults = [];
    const W = innerWidth, H = innerHeight;
    // Under an open dialog only the dialog (and the toast above it) is on show.
    const dialog = [...document.querySelectorAll('#app .scrim')].find((e) => !e.hidden);
    const onShow = (e) => !dialog || dialog.contains(e) || !!e.closest('#toast');
    const shown = [...document.querySelectorAll('#app button, #app h1, #app h2, #app p, #app .nbox, #app .notice, #app input, #app .steps')]
      .filter((e) => e.getClientRects().length && getComputedStyle(e).visibility !== 'hidden' && onShow(e));
    for (const e of shown) {
      const r = e.getBoundingClientRect();
      // Inside a scrolling pane an element may lie below the fold; elsewhere it must fit.
      let scroller = e.parentElement;
      while (scroller && !/(auto|scroll)/.test(getComputedStyle(scroller).overflowY)) scroller = scroller.parentElement;
      if (!scroller && (r.left < -1 || r.top < -1 || r.right > W + 1 || r.bottom > H + 1)) faults.push('outside: ' + (e.innerText || e.className).slice(0, 40));
      if (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX === 'hidden' && !e.classList.contains('ell')) faults.push('cut: ' + (e.innerText || e.className).slice(0, 40));
    }
    // What a person sees of a button: the part its scrolling pane does not clip away.
    const seen = (e) => {
      const r = e.getBoundingClientRect();
      let box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      for (let p = e.parentElement; p; p = p.parentElement) {
        if (!/(auto|scroll|hidden)/.test(getComputedStyle(p).overflowY)) continue;
        const c = p.getBoundingClientRect();
        box = { left: Math.max(box.left, c.left), top: Math.max(box.top, c.top), right: Math.min(box.right, c.right), bottom: Math.min(box.bottom, c.bottom) };
      }
      return box.right > box.left && box.bottom > box.top ? box : null;
    };
    const buttons = shown.filter((e) => e.tagName === 'BUTTON').map((e) => [e, seen(e)]).filter(([, r]) => r);
    for (let i = 0; i < buttons.length; i++) for (let j = i + 1; j < buttons.length; j++) {
      const [a, b] = [buttons[i][1], buttons[j][1]];
      const [x, y] = [buttons[i][0], buttons[j][0]];
      if (x.contains(y) || y.contains(x)) continue;
      if (a.left < b.right - 1 && b.left < a.right - 1 && a.top < b.bottom - 1 && b.top < a.bottom - 1) faults.push('overlap: ' + x.innerText + ' / ' + y.innerText);
    }
    done(faults);`);
}

/** One photograph per size; the layout is checked at each. */
export async function photograph(app, name, theme) {
  for (const [w, h] of SIZES) {
    await app.wd.setWindowRect(w, h);
    await waitFor(`the window at ${w}×${h}`, async () => (await app.page(`done([innerWidth, innerHeight])`)).join() === `${w},${h}`);
    await sleep(150);
    const faults = await layoutFaults(app);
    assert.deepEqual(faults, [], `${name} at ${w}×${h} (${theme})`);
    await app.screenshot(`${name}-${theme}-${w}x${h}`);
  }
  await app.wd.setWindowRect(1040, 720);
}

/**
 * Pairs a fresh window by clicking, as a person would: the double's consent
 * page and phone approve (`idp` from startIdentityDouble; the app must have
 * been started with `idp.env('auto')`). Ends in the app phase, locked.
 */
export async function pairByClicking(app, idp) {
  idp.double.settings.retry_after_seconds = 1;
  idp.double.settings.auto = { decision: 'approve', after_polls: 2 };
  await waitPhase(app, 'welcome');
  await app.wd.click('.solo .btn.primary');
  await waitPhase(app, 'app', 60_000);
}

/** Unlocks the vault from the home section's lock strip; the double's phone approves it. */
export async function unlockByPhone(app) {
  // The home screen is drawn again once the vault is read: a click just before that lands on the button it
  // replaces, so a click that opened no phone sheet is made again.
  for (let i = 0; ; i++) {
    await app.wd.click('.lockstrip .btn.primary');
    const asked = await waitFor('the phone sheet', () => app.page(`done(!document.getElementById('sheet').hidden || !!document.querySelector('.lockslot .pill.ok'))`), { timeout: 5000 })
      .then(() => true, () => false);
    if (asked || i >= 2) break;
  }
  await waitFor('the unlock', async () => (await app.page(`done(document.querySelector('.lockslot .pill.ok') !== null)`)), { timeout: 30_000 });
}

/**
 * Clicks, as a person does, the first element of `css` whose text is `text`:
 * once no toast lies over it (a person waits the toast's few seconds), and
 * looked up again when the screen redrew it meanwhile (a panel that finished
 * loading redraws the section).
 */
export async function clickText(app, css, text) {
  for (let attempt = 0; ; attempt++) {
    const found = await waitFor(`${css} “${text}” uncovered`, () => app.page(`
      const el = [...document.querySelectorAll(arguments[0])].find((e) => e.innerText.trim() === arguments[1]);
      document.querySelectorAll('[data-e2e-pick]').forEach((e) => e.removeAttribute('data-e2e-pick'));
      if (!el) return done('missing');
      el.setAttribute('data-e2e-pick', '');
      el.scrollIntoView({ block: 'nearest' });
      const r = el.getBoundingClientRect();
      done(el.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2)) ? 'ready' : null);`, css, text), { timeout: 10_000 });
    assert.notEqual(found, 'missing', `${css} “${text}”`);
    if (await clickReaches(app, '[data-e2e-pick]', `(e) => e.matches(${JSON.stringify(css)}) && e.innerText.trim() === ${JSON.stringify(text)}`, attempt)) return;
  }
}

// A click is a press and a release on one element: when a redraw replaces
// the element between the two, the page sees no click at all. The page
// notes whether a click reached an element the caller means (`wanted`, a
// script predicate tried on the target and its ancestors), and a click that
// reached none is made again. A click that did reach one is never repeated.
async function clickReaches(app, selector, wanted, attempt) {
  await app.page(`
    window.__qvWanted = ${wanted};
    window.__qvReached = false;
    if (!window.__qvNoting) {
      window.__qvNoting = true;
      document.addEventListener('click', (e) => {
        for (let n = e.target instanceof Element ? e.target : null; n; n = n.parentElement)
          if (window.__qvWanted && window.__qvWanted(n)) { window.__qvReached = true; break; }
      }, true);
    }
    done(true);`);
  try {
    await app.wd.click(selector);
  } catch (e) {
    if (attempt >= 5 || !/no such element|stale element/.test(e.message)) throw e;
    return false;
  }
  const reached = await waitFor('the click to reach the page', () => app.page(`done(window.__qvReached)`), { timeout: 3000 }).catch(() => false);
  if (!reached && attempt >= 5) throw new Error(`five clicks on ${selector} never reached the page`);
  return reached;
}
/** The text of the item detail beside the list. */
export const detailText = (app) => app.page(`const d = document.querySelector('.detail'); done(d ? d.innerText : '')`);

/** Clicks, as a person does, the button whose text (or label) is `label` inside `within`; a click that a redraw took from it is made again. */
export async function press(app, label, within = '.detail') {
  for (let attempt = 0; ; attempt++) {
    await waitFor(`the button ${label}`, () => app.page(`
      for (const e of document.querySelectorAll('[data-qv-press]')) e.removeAttribute('data-qv-press');
      const b = [...document.querySelectorAll(arguments[1] + ' button')]
        .find((x) => !x.disabled && (x.innerText.trim() === arguments[0] || x.getAttribute('aria-label') === arguments[0]));
      if (b) b.setAttribute('data-qv-press', '');
      done(!!b);`, label, within), { timeout: 30_000 });
    const wanted = `(e) => e.tagName === 'BUTTON' && !!e.closest(${JSON.stringify(within)}) &&
      (e.innerText.trim() === ${JSON.stringify(label)} || e.getAttribute('aria-label') === ${JSON.stringify(label)})`;
    if (await clickReaches(app, '[data-qv-press]', wanted, attempt)) return;
  }
}

/**
 * Scrolls the vault list, as a person does, until the row of `id` is drawn
 * (the list draws only the rows near its view): from the top, a view at a
 * time. Answers whether the row is there; false once the list's end is reached.
 */
export async function scrollToRow(app, id) {
  return app.page(`
    const want = '.list [data-item="' + CSS.escape(arguments[0]) + '"]';
    const pane = document.querySelector('.list .rows');
    if (document.querySelector(want) || !pane) return done(!!document.querySelector(want));
    let scroller = pane.parentElement;
    while (scroller && !/(auto|scroll)/.test(getComputedStyle(scroller).overflowY)) scroller = scroller.parentElement;
    if (!scroller) return done(false);
    scroller.scrollTop = 0;
    const step = () => {
      if (document.querySelector(want)) return done(true);
      if (scroller.scrollTop + scroller.clientHeight >= scroller.scrollHeight - 1) return done(false);
      scroller.scrollTop += Math.max(1, scroller.clientHeight - 40);
      // The rows of the new view are drawn on the frame after the scroll.
      requestAnimationFrame(() => requestAnimationFrame(step));
    };
    requestAnimationFrame(() => requestAnimationFrame(step));`, id);
}

/** Opens an item of the vault list in the detail beside it. */
export async function openItem(app, id) {
  const shown = async () => (await app.page(`done(document.querySelector('.detail [data-detail]')?.dataset.detail ?? null)`)) === id;
  // A click that lands while the list is being redrawn meets a row that is
  // gone by then; the row is looked up and clicked again.
  for (let attempt = 1; ; attempt++) {
    await waitFor(`the row of ${id}`, () => scrollToRow(app, id));
    try {
      await app.wd.click(`.list [data-item="${id}"]`);
      await waitFor(`the detail of ${id}`, shown, { timeout: attempt < 4 ? 5000 : 20_000 });
      return;
    } catch (e) {
      if (attempt >= 4 || !/timed out|no such element|stale element/.test(e.message)) throw e;
    }
  }
}

