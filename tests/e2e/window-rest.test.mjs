// A shown, focused window that has nothing to do draws nothing: every animation plays a few
// times when something appears or changes and then rests, in both themes and both languages;
// with reduced motion asked for, none plays at all. An endless one would keep the page drawing
// every frame, in software most of a core.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { sleep, waitFor } from './harness.mjs';
import { openTab } from './app-helpers.mjs';
import { startPairedPeers, stopPairedPeers } from './peers.mjs';

const looks = [
  { side: 'desk', theme: 'light', lang: 'en' },
  { side: 'laptop', theme: 'dark', lang: 'ar' },
];

/** What still animates in the page, by name, for the failure's message. */
function animations(app) {
  return app.evaluate(() => document.getAnimations().map((animation) => {
    const target = animation.effect?.target;
    const where = target ? `${target.tagName.toLowerCase()}.${[...target.classList].join('.')}` : '?';
    return `${animation.animationName ?? animation.transitionProperty ?? animation.id ?? 'script'} on ${where}`;
  }));
}

/** Waits until nothing animates in `app`, then checks that it stays so for a moment. */
async function atRest(app, when) {
  await waitFor(async () => (await animations(app)).length === 0, { timeout: 12000, what: `${app.name} at rest ${when}` })
    .catch(() => {});
  assert.deepEqual(await animations(app), [], `${app.name} ${when}`);
  await sleep(1500);
  assert.deepEqual(await animations(app), [], `${app.name} still at rest ${when}`);
}

let peers;
before(async () => {
  peers = await startPairedPeers({ prefix: 'rest-' });
  // Each window starts anew with its look, as a user's would, and shows its partner online.
  for (const look of looks) {
    const app = peers[look.side];
    await app.evaluate((code, lang, theme) => {
      localStorage.setItem('sync_main_code', code);
      localStorage.setItem('sync_lang', lang);
      localStorage.setItem('sync_theme', theme);
    }, peers.group, look.lang, look.theme);
    await app.page.reload({ waitUntil: 'load' });
    await app.page.waitForSelector(`.app-root[data-theme="${look.theme}"][data-lang="${look.lang}"] .device-card.is-online`, { timeout: 30000 });
  }
});
after(async () => { if (peers) await stopPairedPeers([peers]); });

describe('a window at rest', () => {
  test('runs no animation a few seconds after start, after each tab is opened, and after its partner went away and came back', async () => {
    const apps = looks.map((look) => peers[look.side]);
    // Both windows at once: each waits out the animations of its last change.
    const inBoth = (step) => Promise.all(apps.map(step));
    await inBoth(async (app) => {
      assert.equal(await app.evaluate(() => document.visibilityState === 'visible' && document.hasFocus()), true, `${app.name} shown and focused`);
      await atRest(app, 'after start');
    });
    for (const tab of ['clipboard', 'settings', 'shared', 'devices']) {
      await inBoth(async (app) => {
        await openTab(app, tab);
        await atRest(app, `on the ${tab} tab`);
      });
    }

    // The laptop loses the server and finds it again: each sees the other go offline and
    // come back, and the laptop's server status changes twice.
    const [desk, laptop] = apps;
    const presence = (app) => app.evaluate(() => document.querySelector('.device-card [data-presence]')?.dataset.presence);
    await laptop.evaluate(() => window.__tarvoDebug.engine.ws.close());
    await waitFor(async () => (await presence(desk)) === 'offline', { what: 'the laptop offline on the desk' });
    await waitFor(async () => (await presence(desk)) === 'online' && (await presence(laptop)) === 'online',
      { timeout: 30000, what: 'both online again' });
    await inBoth((app) => atRest(app, 'after its partner came back'));
  });

  test('with reduced motion asked for, opening a tab plays no animation at all', async () => {
    const app = peers.desk;
    const session = await app.page.createCDPSession();
    await session.send('Emulation.setEmulatedMedia', { features: [{ name: 'prefers-reduced-motion', value: 'reduce' }] });
    try {
      for (const tab of ['settings', 'clipboard', 'devices']) {
        await app.page.click(`[data-tab="${tab}"]`);
        await app.page.waitForSelector(`[data-active-tab="${tab}"]`, { timeout: 5000 });
        // Any animation of the change would still be playing now.
        await sleep(100);
        assert.deepEqual(await animations(app), [], `on the ${tab} tab`);
      }
    } finally {
      await session.send('Emulation.setEmulatedMedia', { features: [] });
      await session.detach();
    }
  });
});
