// Pause, Resume and Cancel on the device card, between two real installations, clicked in
// the window: a cancel on either side leaves nothing of the file on the receiver (no partial,
// no record, nothing landed, also after the next refreshes), takes it off the sender's list
// of files to send again, and both histories list it as cancelled; a pause on either side and
// a Resume on the other goes on from the receiver's verified blocks and lands equal.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { waitFor } from './harness.mjs';
import { screenshot, setLook } from './app-helpers.mjs';
import { partialBytes, partnerFolder, sha256, startPairedPeers, stopPairedPeers, tempFiles, writeRandomFile } from './peers.mjs';

const MiB = 1024 * 1024;
/** About half a minute on the data channel, which moves about 9 MiB/s on loopback. */
const SIZE = 256 * MiB;
const CHANNEL_ONLY = { TARVO_DIRECT_MIN_BYTES: String(2 ** 40) };
const running = [];

after(() => stopPairedPeers(running));

/** The direct road moves hundreds of MiB a second here: the sender is held to this, so that there is time to click. */
const DIRECT_LIMIT_KIB = 16 * 1024;

/** A pair whose files take `road`. */
async function pairOf(prefix, road = 'channel') {
  const env = road === 'channel' ? CHANNEL_ONLY : {};
  const peers = await startPairedPeers({ prefix, deskEnv: env, laptopEnv: env });
  running.push(peers);
  if (road === 'direct') await peers.desk.evaluate((upload) => window.__tarvoDebug.engine.setSpeedLimits({ upload, download: 0 }), DIRECT_LIMIT_KIB);
  return peers;
}

/** Whether the card of `partner` names the road `road` for its transfer. */
const cardRoad = (instance, partner) => instance.evaluate((key) => document.querySelector(`[data-device-id="${key}"] [data-transfer-road]`)
  ?.getAttribute('data-transfer-road') ?? null, partner.details.hardwareId);

/** Desk starts sending a fresh random file to laptop; resolves once laptop holds `held` bytes of it. */
async function sendUntil(desk, laptop, name, held) {
  const folder = join(desk.home, 'outbox');
  mkdirSync(folder, { recursive: true });
  const path = await writeRandomFile(join(folder, name), SIZE);
  await desk.evaluate((key, file) => { void window.__tarvoDebug.engine.sendFile(key, file); }, laptop.details.hardwareId, { name, size: SIZE, path });
  await waitFor(() => partialBytes(laptop) >= held, { timeout: 120000, interval: 50, what: `${held} bytes of ${name} on laptop` });
  return { path, target: join(await partnerFolder(laptop, desk.details.hardwareId), name) };
}

/** Clicks the button `action` on the card of `partner` in the window of `instance`. */
async function clickOnCard(instance, partner, action) {
  const selector = `[data-device-id="${partner.details.hardwareId}"] [data-action="${action}"]`;
  await instance.page.waitForSelector(selector, { visible: true, timeout: 15000 });
  await instance.page.click(selector);
}

/** What the card of `partner` says of its transfer: "held", "paused", "resumed", "" while it goes, null without one. */
const cardState = (instance, partner) => instance.evaluate((key) => {
  const state = document.querySelector(`[data-device-id="${key}"] [data-transfer-state]`);
  if (state) return state.getAttribute('data-transfer-state');
  return document.querySelector(`[data-device-id="${key}"] [data-transfer]`) ? '' : null;
}, partner.details.hardwareId);

const unfinished = (instance) => instance.evaluate(() => JSON.parse(localStorage.getItem('sync_unfinished_sends') || '{}'));
const endings = (instance, name) => instance.evaluate((file) => JSON.parse(localStorage.getItem('sync_transfer_history') || '[]')
  .filter((end) => end.name === file).map((end) => `${end.direction} ${end.ending}`), name);

describe('cancel on the card', () => {
  for (const [side, road] of [['desk', 'channel'], ['laptop', 'channel'], ['laptop', 'direct']]) {
    test(`clicked on the ${side === 'desk' ? 'sender' : 'receiver'} (${road}): nothing of the file stays or lands, both histories say cancelled`, async () => {
      const peers = await pairOf(`cancel-${side}-`, road);
      const { desk, laptop } = peers;
      const name = `cancel-${side}-${road}.bin`;
      const { target } = await sendUntil(desk, laptop, name, 16 * MiB);
      await waitFor(async () => (await cardRoad(laptop, desk)) === road, { timeout: 5000, what: `the receiver's card naming the ${road} road` });
      const [clicker, partner] = side === 'desk' ? [desk, laptop] : [laptop, desk];
      await clickOnCard(clicker, partner, 'cancel-transfer');
      await waitFor(() => tempFiles(laptop).length === 0, { timeout: 15000, what: 'no partial or record left on laptop' });
      await waitFor(async () => (await endings(desk, name)).length > 0 && (await endings(laptop, name)).length > 0,
        { timeout: 15000, what: 'both histories' });
      assert.deepEqual(await endings(desk, name), ['sent cancelled']);
      assert.deepEqual(await endings(laptop, name), ['received cancelled']);
      assert.deepEqual(await unfinished(desk), {});
      await waitFor(async () => (await cardState(desk, laptop)) === null && (await cardState(laptop, desk)) === null,
        { timeout: 10000, what: 'both cards without a transfer' });
      // The next refreshes (every few seconds) send nothing again.
      await new Promise((resolve) => setTimeout(resolve, 8000));
      assert.equal(existsSync(target), false, 'nothing landed');
      assert.deepEqual(tempFiles(laptop), []);
      assert.ok(!desk.console.some((line) => line.startsWith(`Auto-sync: "${name}"`)), 'the scanner did not send it again');
    });
  }
});

describe('pause and resume on the card', () => {
  for (const [pauser, resumer, road] of [['laptop', 'desk', 'channel'], ['desk', 'laptop', 'channel'], ['desk', 'desk', 'direct']]) {
    const role = (side) => (side === 'desk' ? 'sender' : 'receiver');
    test(`paused on the ${role(pauser)}, resumed on the ${role(resumer)} (${road}): goes on from the verified blocks and lands equal`, async () => {
      const peers = await pairOf(road === 'direct' ? 'road-' : pauser === 'laptop' ? 'pause-' : 'hold-', road);
      const { desk, laptop } = peers;
      const other = (side) => (side === 'desk' ? laptop : desk);
      const pictures = pauser === 'laptop' && road === 'channel';
      if (pictures) {
        await setLook(desk, { theme: 'light', lang: 'en' });
        await setLook(laptop, { theme: 'dark', lang: 'ar' });
      }
      const name = `paused-by-${pauser}-${road}.bin`;
      const { path, target } = await sendUntil(desk, laptop, name, 24 * MiB);
      await waitFor(async () => (await cardRoad(laptop, desk)) === road, { timeout: 5000, what: `the receiver's card naming the ${road} road` });
      if (pictures) await screenshot(desk, 'transfer-actions-light-en');
      await clickOnCard(peers[pauser], other(pauser), 'pause-transfer');
      await waitFor(async () => (await cardState(desk, laptop)) === 'held' && (await cardState(laptop, desk)) === 'held',
        { timeout: 15000, what: 'both cards say paused' });
      if (pictures) await screenshot(laptop, 'transfer-paused-dark-ar');
      // Held: the partial and its record stay, the file stays on the sender's list, and nothing more comes.
      const held = partialBytes(laptop);
      assert.ok(tempFiles(laptop).some((file) => file.endsWith('.partial')), 'the partial keeps its record');
      assert.equal((await unfinished(desk))[laptop.details.hardwareId]?.[0]?.held, true);
      await new Promise((resolve) => setTimeout(resolve, 5000));
      assert.equal(partialBytes(laptop), held, 'nothing more arrived while paused');
      assert.deepEqual(await endings(desk, name), [], 'a pause is not an end');

      await clickOnCard(peers[resumer], other(resumer), 'resume-transfer');
      await waitFor(() => existsSync(target) && statSync(target).size === SIZE, { timeout: 120000, interval: 250, what: `${name} in place` });
      assert.equal(await sha256(target), await sha256(path));
      const resumed = laptop.console.find((line) => line.startsWith(`Resuming "${name}" from byte `));
      assert.ok(resumed, 'the transfer went on from what the receiver held');
      assert.ok(Number(resumed.slice(`Resuming "${name}" from byte `.length)) > 0);
      await waitFor(async () => Object.keys(await unfinished(desk)).length === 0, { timeout: 15000, what: 'the sender\'s list empty' });
      await waitFor(async () => (await endings(desk, name)).length > 0, { timeout: 10000, what: 'the sender\'s history' });
      assert.deepEqual(await endings(desk, name), ['sent done']);
    });
  }
});
