// Clipboard sync between two real installations paired through a real tarvo-server: each
// one's own system clipboard, the watcher on one side, the receiving handler on the other.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openTab, screenshot, startApp } from './app-helpers.mjs';
import { sleep, waitFor } from './harness.mjs';
import { recorded, startPairedPeers } from './peers.mjs';

const readClipboard = async (instance) => (await instance.invoke('read_clipboard_text')).value;
const history = (instance) => instance.evaluate(() => JSON.parse(localStorage.getItem('sync_clipboard_history') ?? '[]'));
const sees = (instance, other) => instance.page.$(`[data-device-id="${other.details.hardwareId}"] [data-presence="online"]`);

describe('clipboard sync between two installations', () => {
  let server;
  let desk;
  let laptop;

  before(async () => {
    ({ server, desk, laptop } = await startPairedPeers());
    for (const side of [desk, laptop]) {
      await side.evaluate(() => localStorage.setItem('sync_auto_clipboard', 'true'));
    }
    await waitFor(async () => (await sees(desk, laptop)) && (await sees(laptop, desk)), { what: 'both list the other online' });
  });

  after(async () => {
    await Promise.all([desk?.stop(), laptop?.stop()]);
    await server?.stop();
  });

  test('a text copied on one computer lands in the other one\'s clipboard and both histories, and is not sent back', async () => {
    const text = 'نص من المكتب — copied on "desk"\nsecond line';
    await desk.invoke('write_clipboard_text', { text });
    await waitFor(async () => (await readClipboard(laptop)) === text, { timeout: 30000, what: 'the text in laptop\'s clipboard' });

    const deskHistory = await history(desk);
    const laptopHistory = await history(laptop);
    assert.deepEqual([deskHistory[0].text, deskHistory[0].fromDevice], [text, 'My Local Device']);
    assert.deepEqual([laptopHistory[0].text, laptopHistory[0].fromDevice], [text, 'PC-DESK']);

    // Give laptop's watcher passes the chance to send it back; it must not.
    await sleep(6000);
    assert.deepEqual((await recorded(desk)).clipboard, []);
    assert.equal((await history(desk)).length, 1);
  });

  test('the other way round, and a text copied again is not sent twice', async () => {
    const text = 'https://example.com/from-laptop';
    await laptop.invoke('write_clipboard_text', { text });
    await waitFor(async () => (await readClipboard(desk)) === text, { timeout: 30000, what: 'the text in desk\'s clipboard' });
    await laptop.invoke('write_clipboard_text', { text });
    await sleep(6000);
    assert.deepEqual((await recorded(desk)).clipboard.map(([, t]) => t), [text]);
  });

  test('the target list marks each device it offers as online', async () => {
    await openTab(desk, 'clipboard');
    await desk.page.click('[data-action="clipboard-target"]');
    const offered = await desk.evaluate(() => [...document.querySelectorAll('[data-menu="clipboard-target"] [data-target]')].map((item) => ({
      target: item.dataset.target,
      dot: item.querySelector('[data-presence="online"]')?.getAttribute('title') ?? null,
    })));
    assert.deepEqual(offered, [{ target: 'all', dot: null }, { target: laptop.details.hardwareId, dot: 'Online' }]);
    await screenshot(desk, 'clipboard-target-online');
    await desk.page.click('[data-menu="clipboard-target"] [data-target="all"]');
    await openTab(desk, 'devices');
  });

  test('the Clipboard tab: links, Send to..., copy back, delete and Clear Entire Log', async () => {
    await desk.page.click('[data-tab="clipboard"]');
    await desk.page.waitForSelector('.clip-item');
    const items = () => desk.evaluate(() => [...document.querySelectorAll('.clip-item')].map((item) => ({
      id: item.dataset.clipId,
      text: item.querySelector('.clip-text').textContent,
      link: !!item.querySelector('[data-action="clipboard-open-link"]'),
    })));
    const shown = await items();
    assert.deepEqual(shown.map(({ text, link }) => [text, link]), [
      ['https://example.com/from-laptop', true],
      ['نص من المكتب — copied on "desk"\nsecond line', false],
    ]);

    // Send the older item to laptop through its menu: laptop's clipboard takes it.
    const older = shown[1];
    await desk.page.click(`[data-clip-id="${older.id}"] [data-action="clipboard-send-to"]`);
    const offered = await desk.evaluate(() => [...document.querySelectorAll('[data-menu="clipboard-send-to"] [data-target]')].map((b) => b.textContent));
    assert.deepEqual(offered, ['PC-LAPTOP']);
    await desk.page.click(`[data-menu="clipboard-send-to"] [data-target="${laptop.details.hardwareId}"]`);
    await waitFor(async () => (await readClipboard(laptop)) === older.text, { timeout: 30000, what: 'the sent item in laptop\'s clipboard' });
    assert.match(await desk.evaluate(() => document.querySelector('.toast')?.innerText ?? ''), /Sent to PC-LAPTOP/);

    // Copy back into desk's own clipboard; the watcher does not send it again.
    const before = (await recorded(laptop)).clipboard.length;
    await desk.page.click(`[data-clip-id="${shown[0].id}"] [data-action="clipboard-copy"]`);
    await waitFor(async () => (await readClipboard(desk)) === shown[0].text, { what: 'the copied item in desk\'s clipboard' });
    await sleep(6000);
    assert.equal((await recorded(laptop)).clipboard.length, before);

    await desk.page.click(`[data-clip-id="${shown[0].id}"] [data-action="clipboard-delete"]`);
    await waitFor(async () => !(await items()).some((item) => item.id === shown[0].id), { what: 'the item removed' });
    assert.equal((await history(desk)).some((item) => item.id === shown[0].id), false);

    await desk.page.click('[data-action="clipboard-clear"]');
    await desk.page.waitForSelector('[data-empty="clipboard"]');
    assert.equal(await desk.evaluate(() => localStorage.getItem('sync_clipboard_history')), null);
  });
});

describe('stored clipboard history', () => {
  test('entries that are not well-formed are dropped, and the window stays usable', async () => {
    const app = await startApp({ name: 'history' });
    try {
      const good = { id: 'goodentry', text: 'kept text', timestamp: Date.now() - 90_000, fromDevice: 'PC-DESK' };
      await app.evaluate((stored) => localStorage.setItem('sync_clipboard_history', stored),
        JSON.stringify([null, { id: 7, text: 'no id' }, { ...good, text: { nested: true } }, good, 'plain text', { ...good, id: 'late', timestamp: 'yesterday' }]));
      await app.page.reload();
      await app.page.waitForSelector('.app-root', { timeout: 20000 });
      await openTab(app, 'clipboard');
      await app.page.waitForSelector('.clip-item');
      const shown = await app.evaluate(() => [...document.querySelectorAll('.clip-item')].map((item) => item.dataset.clipId));
      assert.deepEqual(shown, ['goodentry']);
      assert.equal(await app.evaluate(() => !!document.querySelector('[data-tab-error]')), false);

      // "Sync Now" with nobody online says that nothing was sent.
      await app.invoke('write_clipboard_text', { text: 'nobody to send to' });
      await app.page.click('[data-action="clipboard-sync-now"]');
      await waitFor(() => app.evaluate(() => document.querySelector('.toast')?.innerText ?? ''), { what: 'the toast' })
        .then((toast) => assert.match(toast, /Nothing was sent/));
      await screenshot(app, 'clipboard-stored-history-checked');

      await openTab(app, 'settings');
      await openTab(app, 'devices');
      assert.equal(app.proc.exitCode, null);
    } finally {
      await app.stop();
    }
  });

  test('a tab that cannot be drawn shows an error card, and the rest of the window works on', async () => {
    const app = await startApp({ name: 'boundary' });
    try {
      // A history item whose text is not text, as a bad entry would be if it got in.
      await app.evaluate(() => window.__tarvoDebug.engine.onClipboardReceived('HWXXXX', 42));
      await openTab(app, 'clipboard');
      await app.page.waitForSelector('[data-tab-error]', { timeout: 10000 });
      await screenshot(app, 'tab-error-card');
      await openTab(app, 'settings');
      await app.page.waitForSelector('[data-action="copy-code"]');
      // At the next start the stored entry is dropped and the tab is drawn again.
      await app.page.reload();
      await app.page.waitForSelector('.app-root', { timeout: 20000 });
      await openTab(app, 'clipboard');
      await app.page.waitForSelector('[data-empty="clipboard"]');
    } finally {
      await app.stop();
    }
  });

  test('device settings that cannot be read pause auto-sync and retention, with one notice', async () => {
    const app = await startApp({ name: 'settings' });
    try {
      await app.evaluate(() => localStorage.setItem('sync_device_settings', '{"HW1": {"syncMode": "receive_only"'));
      await app.page.waitForSelector('[data-dialog="alert"]', { timeout: 10000 });
      assert.match(await app.evaluate(() => document.querySelector('[data-dialog="alert"]').innerText), /DEVICE SETTINGS UNREADABLE[\s\S]*paused/);
      await screenshot(app, 'settings-unreadable-notice');
      await app.page.click('[data-dialog="alert"] [data-action="ok"]');
      await sleep(7000); // two more refreshes: no second notice
      assert.equal(await app.evaluate(() => !!document.querySelector('[data-dialog]')), false);
    } finally {
      await app.stop();
    }
  });
});
