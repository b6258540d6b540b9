// Screenshots of the real window for people to look at: every tab, the device settings
// dialog, a pairing request, a toast and a confirmation, in both themes and both languages.
// They are written to tests/e2e/screenshots/ (not kept in the repository).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { waitFor } from './harness.mjs';
import {
  click, confirmPairing, openDeviceDialog, openTab, requestPairing, screenshot, setLook, shownDeviceCode, startApp, startServer, waitForCard,
} from './app-helpers.mjs';

let server;
const running = [];
before(async () => { server = await startServer(); });
after(async () => {
  await Promise.all(running.map((app) => app.stop().catch(() => {})));
  await server?.stop();
});

async function start(name) {
  const app = await startApp({ name, server });
  running.push(app);
  return app;
}

/** Pairs `from` with `to` through both windows and returns the key under which `from` lists `to`. */
async function pair(from, to, toCode) {
  const before = await from.evaluate(() => [...document.querySelectorAll('.device-card')].map((card) => card.dataset.deviceId));
  await requestPairing(from, toCode);
  await to.page.waitForSelector('[data-panel="pair-requests"] [data-action="accept"]:not([disabled])', { timeout: 20000 });
  await click(to, '[data-panel="pair-requests"] [data-action="accept"]');
  await confirmPairing(from, toCode);
  const key = await waitFor(() => from.evaluate((known) => [...document.querySelectorAll('.device-card')]
    .map((card) => card.dataset.deviceId).find((id) => !known.includes(id)), before), { what: 'the new card' });
  await waitForCard(from, key);
  return key;
}

test('screenshots of the window in both themes and both languages', async () => {
  const main = await start('desk');
  const laptop = await start('laptop');
  const office = await start('office');
  const mainCode = await shownDeviceCode(main);
  const laptopKey = await pair(main, laptop, await shownDeviceCode(laptop));
  const officeKey = await pair(main, office, await shownDeviceCode(office));

  // The laptop gets a nickname, a person and a direction; the office computer goes offline.
  await openDeviceDialog(main, laptopKey);
  await main.page.type('input[name="customName"]', '  Sara’s Laptop ');
  await main.page.type('input[name="responsiblePerson"]', 'Sara');
  await main.page.select('select[name="syncMode"]', 'send_only');
  await click(main, '[data-action="save-device"]');
  await main.page.waitForSelector('[data-dialog="device-settings"]', { hidden: true });
  assert.deepEqual(await main.evaluate((key) => JSON.parse(localStorage.getItem('sync_device_settings'))[key], laptopKey), {
    customName: 'Sara’s Laptop', responsiblePerson: 'Sara', syncMode: 'send_only', autoDeleteTime: 'never', syncDelete: true, includeInSharedGroup: false,
  });
  await office.stop();
  await waitForCard(main, officeKey, 'offline');

  for (const theme of ['light', 'dark']) {
    for (const lang of ['en', 'ar']) {
      const look = `${theme}-${lang}`;
      // A computer whose request was declined is not asked about again for an hour: a new
      // visitor for each look.
      const visitor = await start(`visitor-${look}`);
      await setLook(main, { theme, lang });
      await setLook(visitor, { theme, lang });

      await main.page.hover(`.device-card[data-device-id="${laptopKey}"]`);
      await screenshot(main, `${look}-tab-devices`);
      await main.evaluate((key) => window.__tarvoDebug.engine.onProgress(key, 64, 'sending'), laptopKey);
      await screenshot(main, `${look}-transfer`);
      await main.evaluate((key) => window.__tarvoDebug.engine.onProgress(key, 0, null), laptopKey);
      for (const tab of ['shared', 'clipboard', 'transfers', 'settings']) {
        await openTab(main, tab);
        await main.page.mouse.move(5, 300);
        await screenshot(main, `${look}-tab-${tab}`);
      }
      await openTab(main, 'devices');

      await openDeviceDialog(main, laptopKey);
      await main.page.waitForSelector('[data-dialog="device-settings"] [data-fingerprint]', { timeout: 10000 });
      await screenshot(main, `${look}-device-settings`);
      await click(main, '[data-action="unpair"]');
      await main.page.waitForSelector('.modal-card [data-action="confirm"].btn-danger', { timeout: 5000 });
      await screenshot(main, `${look}-confirm-unpair`);
      await click(main, '.modal-card [data-action="cancel"]');
      await main.page.waitForSelector('.modal-card', { hidden: true });

      await requestPairing(visitor, mainCode);
      await main.page.waitForSelector('[data-panel="pair-requests"] [data-verification-code]', { timeout: 20000 });
      await screenshot(main, `${look}-pair-request`);
      await visitor.page.waitForSelector('[data-panel="pair-waiting"] [data-verification-code]', { timeout: 20000 });
      await screenshot(visitor, `${look}-pair-waiting`);
      await click(main, '[data-panel="pair-requests"] [data-action="decline"]');
      await visitor.page.waitForSelector('.toast[data-tone="danger"]', { timeout: 20000 });
      await visitor.page.waitForFunction(() => getComputedStyle(document.querySelector('.toast')).opacity === '1', { timeout: 5000 });
      await screenshot(visitor, `${look}-toast`, { settle: 100 });
      await visitor.page.waitForSelector('.toast', { hidden: true, timeout: 10000 });
      await visitor.stop();
    }
  }
  // Cancelling the confirmation left the laptop paired.
  await waitForCard(main, laptopKey);
});
