// The speed limit and the transfer history between two real installations: a limit of
// 2 MiB/s, typed into Settings on either side, moves 20 MiB in 9 to 11 s over the direct link
// and over the data channel (the receiver's download limit reaching the sender there), and
// the device card shows it; the Transfers tab lists what was sent, received and failed, with their endings.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { waitFor } from './harness.mjs';
import { openTab, screenshot, setLook, typeInto } from './app-helpers.mjs';
import { partnerFolder, sha256, startPairedPeers, stopPairedPeers, writeRandomFile } from './peers.mjs';

const MiB = 1024 * 1024;
const running = [];

after(() => stopPairedPeers(running));

async function pairOf(options) {
  const peers = await startPairedPeers(options);
  running.push(peers);
  return peers;
}

/** Types a limit (KiB/s, "" for none) into the Settings tab of `instance`. */
async function setLimit(instance, which, kib) {
  await openTab(instance, 'settings');
  await typeInto(instance, `input[name="${which}Limit"]`, kib);
  await waitFor(() => instance.evaluate((w) => window.__tarvoDebug.engine.getSpeedLimits()[w], which), {
    what: `the ${which} limit stored`,
  }).catch(() => undefined);
  await openTab(instance, 'devices');
}

/**
 * `from` sends a fresh random file to `to`, and, while it goes, reads the limit its card shows;
 * resolves with the seconds from the call to the file in place, and that limit.
 */
async function timedSend(from, to, name, size, picture) {
  const folder = join(from.home, 'outbox');
  mkdirSync(folder, { recursive: true });
  const path = await writeRandomFile(join(folder, name), size);
  const target = join(await partnerFolder(to, from.details.hardwareId), name);
  const started = Date.now();
  await from.evaluate((key, file) => {
    window.__sent = null;
    window.__tarvoDebug.engine.sendFile(key, file).then(() => { window.__sent = 'done'; }, (error) => { window.__sent = String(error); });
  }, to.details.hardwareId, { name, size, path });
  const shown = await waitFor(() => from.evaluate(() => document.querySelector('[data-transfer-limit]')?.textContent || null),
    { timeout: 8000, interval: 100, what: `the limit on the card of ${from.name}` });
  if (picture) {
    // Once the card knows the rate and the road.
    await waitFor(() => from.evaluate(() => /\d (B|KB|MB)\/s/.test(document.querySelector('[data-transfer-rate]')?.textContent ?? '')),
      { timeout: 8000, what: 'the rate on the card' });
    await screenshot(from, picture);
  }
  await waitFor(() => existsSync(target) && statSync(target).size === size, { timeout: 60000, interval: 50, what: `${name} in place` });
  const seconds = (Date.now() - started) / 1000;
  console.log(`${name}: ${size} bytes in ${seconds} s`);
  assert.equal(await from.evaluate(() => window.__sent), 'done');
  assert.equal(await sha256(target), await sha256(path), name);
  return { seconds, shown };
}

/** The rows of the Transfers tab of `instance`, as it shows them. */
async function historyRows(instance) {
  await openTab(instance, 'transfers');
  return instance.evaluate(() => [...document.querySelectorAll('.history-row')].map((row) => ({
    name: row.dataset.name, direction: row.dataset.direction, ending: row.dataset.ending, road: row.dataset.road,
    opens: !!row.querySelector('[data-action="transfers-open-folder"]'), rate: row.querySelector('[data-history-rate]')?.textContent ?? null,
  })));
}

describe('the speed limit', () => {
  test('2 MiB/s up or down moves 20 MiB in 9 to 11 s over the direct link, and the card shows the limit', async () => {
    const { desk, laptop } = await pairOf({ prefix: 'limit-direct-' });
    await setLimit(desk, 'upload', '2048');
    const { seconds, shown } = await timedSend(desk, laptop, 'limited-direct.bin', 20 * MiB, 'transfer-limit-card-light-en');
    assert.ok(seconds >= 9 && seconds <= 11, `took ${seconds} s`);
    assert.match(shown, /2(\.0)? MB\/s/);
    assert.ok(desk.console.includes('Sent "limited-direct.bin" over the direct link'), 'took the direct link');

    const rows = await historyRows(desk);
    assert.deepEqual(rows[0], { name: 'limited-direct.bin', direction: 'sent', ending: 'done', road: 'direct', opens: false, rate: rows[0].rate });
    // Within a tenth of the limit: the sender's figure also counts what the system's buffers took last.
    assert.match(rows[0].rate, /^(1\.[89]|2(\.[0-2])?) MB\/s$/);
    await openTab(desk, 'devices');

    // The receiver's limit instead: its host reads no faster, and TCP slows the sender down.
    await setLimit(desk, 'upload', '');
    await setLimit(laptop, 'download', '2048');
    const received = await timedSend(desk, laptop, 'limited-direct-in.bin', 20 * MiB);
    assert.ok(received.seconds >= 9 && received.seconds <= 11, `took ${received.seconds} s`);
    assert.ok(desk.console.includes('Sent "limited-direct-in.bin" over the direct link'), 'took the direct link');
  });

  test('2 MiB/s down or up holds over the data channel: the sender hears of the receiver\'s limit and keeps to it', async () => {
    const everything = { TARVO_DIRECT_MIN_BYTES: String(2 ** 40) };
    const { desk, laptop } = await pairOf({ prefix: 'limit-channel-', deskEnv: everything, laptopEnv: everything });
    // Set while the channel is open: the sender is told at once.
    await desk.evaluate((key) => window.__tarvoDebug.engine.sendClipboardText(key, 'open the channel'), laptop.details.hardwareId);
    await waitFor(() => desk.evaluate((key) => window.__tarvoDebug.engine.peerConnections.stateOf(key), laptop.details.hardwareId)
      .then((state) => state === 'open'), { what: 'the channel open' });
    await setLimit(laptop, 'download', '2048');
    await waitFor(() => desk.evaluate((key) => window.__tarvoDebug.engine.transferLimit(key, 'sending'), laptop.details.hardwareId)
      .then((limit) => limit === 2 * MiB), { what: 'the sender told of the limit' });
    const { seconds, shown } = await timedSend(desk, laptop, 'limited-channel.bin', 20 * MiB);
    assert.ok(seconds >= 9 && seconds <= 11, `took ${seconds} s`);
    assert.match(shown, /2(\.0)? MB\/s/);

    // Lifted: the sender hears that there is none.
    await setLimit(laptop, 'download', '');
    await waitFor(() => desk.evaluate((key) => window.__tarvoDebug.engine.transferLimit(key, 'sending'), laptop.details.hardwareId)
      .then((limit) => limit === 0), { what: 'the sender told that the limit is off' });

    // The sender's own limit on the channel.
    await setLimit(desk, 'upload', '2048');
    const own = await timedSend(desk, laptop, 'limited-channel-out.bin', 20 * MiB);
    assert.ok(own.seconds >= 9 && own.seconds <= 11, `took ${own.seconds} s`);
  });
});

describe('the transfer history', () => {
  let desk;
  let laptop;
  before(async () => ({ desk, laptop } = await pairOf({ prefix: 'history-' })));

  test('lists a sent, a received and a failed transfer with their endings, newest first, after a reload too', async () => {
    const folder = join(desk.home, 'outbox');
    mkdirSync(folder, { recursive: true });
    const sent = await writeRandomFile(join(folder, 'report.pdf'), 3 * MiB);
    await desk.evaluate((key, file) => window.__tarvoDebug.engine.sendFile(key, file), laptop.details.hardwareId, { name: 'report.pdf', size: 3 * MiB, path: sent });
    const target = join(await partnerFolder(laptop, desk.details.hardwareId), 'report.pdf');
    await waitFor(() => existsSync(target) && statSync(target).size === 3 * MiB, { what: 'report.pdf in place' });
    // A file that is gone by the time it is read fails on both sides.
    await desk.evaluate((key, file) => window.__tarvoDebug.engine.sendFile(key, file), laptop.details.hardwareId,
      { name: 'vanished.bin', size: 5 * MiB, path: join(folder, 'vanished.bin') });
    await waitFor(() => laptop.evaluate(() => JSON.parse(localStorage.getItem('sync_transfer_history') || '[]').length === 2),
      { what: 'both ends kept on laptop' });
    await waitFor(() => desk.evaluate(() => JSON.parse(localStorage.getItem('sync_transfer_history') || '[]').length === 2),
      { what: 'both ends kept on desk' });

    for (const instance of [desk, laptop]) {
      await instance.page.reload();
      await instance.page.waitForSelector('.app-root', { timeout: 20000 });
    }
    const onDesk = await historyRows(desk);
    assert.deepEqual(onDesk.map(({ name, direction, ending, road }) => ({ name, direction, ending, road })), [
      { name: 'vanished.bin', direction: 'sent', ending: 'failed', road: 'channel' },
      { name: 'report.pdf', direction: 'sent', ending: 'done', road: 'direct' },
    ]);
    const onLaptop = await historyRows(laptop);
    assert.deepEqual(onLaptop.map(({ name, direction, ending, opens }) => ({ name, direction, ending, opens })), [
      { name: 'vanished.bin', direction: 'received', ending: 'failed', opens: false },
      { name: 'report.pdf', direction: 'received', ending: 'done', opens: true },
    ]);
    assert.ok(onLaptop[1].rate, 'a rate for the file that arrived');

    await screenshot(laptop, 'transfers-light-en');
    await openTab(laptop, 'settings');
    await typeInto(laptop, 'input[name="uploadLimit"]', '512');
    await laptop.page.evaluate(() => document.querySelector('[data-setting="speed-limit"]').scrollIntoView({ block: 'center' }));
    await screenshot(laptop, 'speed-limit-light-en');
    await setLook(laptop, { theme: 'dark', lang: 'ar' });
    await openTab(laptop, 'transfers');
    await screenshot(laptop, 'transfers-dark-ar');
    await openTab(laptop, 'settings');
    await laptop.page.evaluate(() => document.querySelector('[data-setting="speed-limit"]').scrollIntoView({ block: 'center' }));
    await screenshot(laptop, 'speed-limit-dark-ar');
    await setLook(laptop, { theme: 'light', lang: 'en' });

    // Clearing asks first, then empties the list and its storage.
    await openTab(desk, 'transfers');
    await desk.page.click('[data-action="transfers-clear"]');
    await desk.page.waitForSelector('[data-action="confirm"]', { visible: true, timeout: 5000 });
    await desk.page.click('[data-action="confirm"]');
    await desk.page.waitForSelector('[data-empty="transfers"]', { timeout: 5000 });
    assert.equal(await desk.evaluate(() => localStorage.getItem('sync_transfer_history')), '[]');
  });
});
