// Transfers that survive interruption, between two real installations: the receiver or the
// sender killed (SIGKILL) half way and started again with the same home; the file goes on from
// the receiver's verified blocks on either road and lands equal, and the receiver's temporary
// file never drops by more than one block below what it held when killed.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, statSync, utimesSync } from 'node:fs';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { sleep, waitFor } from './harness.mjs';
import { partialBytes, partnerFolder, sha256, startPairedPeers, startPeer, stopPairedPeers, tempFiles, writeRandomFile } from './peers.mjs';

const MiB = 1024 * 1024;
const BLOCK = 4 * MiB;
/** The direct road is fast enough for a whole GiB; the data channel moves about 9 MiB/s, so it takes half. */
const DIRECT_SIZE = 1024 * MiB;
const CHANNEL_SIZE = 512 * MiB;
const CHANNEL_ONLY = { TARVO_DIRECT_MIN_BYTES: String(2 ** 40) };
const running = [];

after(() => stopPairedPeers(running));

/**
 * The web view writes its storage to disk within a second of a change: an installation killed
 * sooner forgets what changed (its pairing, its token at the server). Each kill waits this long
 * after the last change that matters.
 */
const STORAGE_SETTLES_MS = 2000;

async function pairOf(env = {}) {
  // The pair itself is kept, so that installations started again in it are stopped at the end.
  const peers = Object.assign(await startPairedPeers({ prefix: 'resume-', deskEnv: env, laptopEnv: env }), { env });
  running.push(peers);
  await sleep(STORAGE_SETTLES_MS);
  return peers;
}

/** Starts `from` sending a fresh random file of `size` bytes to `to` without waiting for it. */
async function startSending(from, to, name, size) {
  const folder = join(from.home, 'outbox');
  mkdirSync(folder, { recursive: true });
  const path = await writeRandomFile(join(folder, name), size);
  await from.evaluate((key, file) => { void window.__tarvoDebug.engine.sendFile(key, file); }, to.details.hardwareId, { name, size, path });
  return path;
}

/** The same installation started again in its own home, in the pair's group; it replaces `old` in the pair. */
async function restart(peers, old) {
  const again = await startPeer({ name: old.name, server: peers.server, group: peers.group, env: peers.env, home: old.home });
  if (peers.desk === old) peers.desk = again;
  else peers.laptop = again;
  return again;
}

/** Watches the receiver's partial until the file is in place: the least it ever held. */
function watchPartial(getReceiver, target) {
  let least = Infinity;
  let stopped = false;
  const look = () => {
    if (stopped || existsSync(target)) return;
    least = Math.min(least, partialBytes(getReceiver()));
    setTimeout(look, 20);
  };
  look();
  return { least: () => least, stop: () => { stopped = true; } };
}

/** Waits until `target` holds all `size` bytes, and compares it with `source`. */
async function landedEqual(target, size, source) {
  await waitFor(() => existsSync(target) && statSync(target).size === size, { timeout: 90000, interval: 250, what: `${target} in place` });
  assert.equal(await sha256(target), await sha256(source));
}

/**
 * Desk sends to laptop; `victim` (one of them) is killed once the laptop holds half the file
 * and started again. Returns what the test checks.
 */
async function interruptedTransfer(peers, name, size, victim, { beforeRestart } = {}) {
  const { desk, laptop } = peers;
  const target = join(await partnerFolder(laptop, desk.details.hardwareId), name);
  // The sender's list of files to send again is one of those changes: a sender killed sooner
  // after the file starts has nothing to offer. Its upload is held to a pace that brings half
  // the file after those seconds (the direct road would move it all in three).
  if (victim === 'desk') await desk.evaluate((upload) => window.__tarvoDebug.engine.setSpeedLimits({ upload, download: 0 }), SENDER_PACE_KIB);
  const source = await startSending(desk, laptop, name, size);
  const started = Date.now();
  await waitFor(() => partialBytes(laptop) >= size / 2 && (victim === 'laptop' || Date.now() - started > STORAGE_SETTLES_MS),
    { timeout: 180000, interval: 10, what: 'half of the file on laptop' });
  const killed = peers[victim];
  await killed.kill();
  const held = partialBytes(laptop);
  assert.ok(held < size, 'the transfer was cut before its end');
  assert.ok(tempFiles(laptop).some((file) => file.endsWith('.partial')), 'the partial keeps its record');
  const watch = watchPartial(() => peers.laptop, target);
  await beforeRestart?.(source);
  await restart(peers, killed);
  return { source, target, held, watch };
}

/** How each transfer of `name` ended in the history of `instance`, newest first: "sent done" and the like. */
const endingsOf = (instance, name) => instance.evaluate((file) => JSON.parse(localStorage.getItem('sync_transfer_history') || '[]')
  .filter((entry) => entry.name === file).map((entry) => `${entry.direction} ${entry.ending}`), name);

/** Waits until the newest ending of `name` in the history of `instance` is `newest`; all its endings. */
async function historyEndsWith(instance, name, newest) {
  let endings = [];
  await waitFor(async () => (endings = await endingsOf(instance, name))[0] === newest, { timeout: 5000, what: `"${newest}" in the history of ${instance.name}` });
  return endings;
}

const resumedFrom = (instance, name) => {
  const line = instance.console.find((text) => text.startsWith(`Resuming "${name}" from byte `));
  return line === undefined ? undefined : Number(line.slice(`Resuming "${name}" from byte `.length));
};

/** 64 MiB/s: half of a GiB in eight seconds, well after the list is stored. */
const SENDER_PACE_KIB = 64 * 1024;

describe('the direct road', () => {
  test('a receiver killed half way and started again gets the rest; its partial never drops by more than a block', async () => {
    const peers = await pairOf();
    const { source, target, held, watch } = await interruptedTransfer(peers, 'film.bin', DIRECT_SIZE, 'laptop');
    await landedEqual(target, DIRECT_SIZE, source);
    watch.stop();
    assert.ok(watch.least() >= held - BLOCK, `the partial held ${held} bytes when killed, and at least ${watch.least()} after`);
    const offset = resumedFrom(peers.laptop, 'film.bin');
    assert.ok(offset >= held - BLOCK && offset % BLOCK === 0, `resumed from ${offset} of ${held}`);
    assert.ok(peers.desk.console.includes('Sent "film.bin" over the direct link'), 'the rest took the direct road');
    await waitFor(() => tempFiles(peers.laptop).length === 0, { timeout: 10000, what: 'no partial or record left on laptop' });
    assert.deepEqual(await historyEndsWith(peers.desk, 'film.bin', 'sent done'), ['sent done', 'sent interrupted']);
    assert.deepEqual(await historyEndsWith(peers.laptop, 'film.bin', 'received done'), ['received done']);
  });

  test('a sender killed half way and started again offers the file again and sends the rest', async () => {
    const peers = await pairOf();
    const { source, target, held, watch } = await interruptedTransfer(peers, 'sender-film.bin', DIRECT_SIZE, 'desk');
    await landedEqual(target, DIRECT_SIZE, source);
    watch.stop();
    assert.ok(watch.least() >= held - BLOCK, `the partial held ${held} bytes when the sender died, and at least ${watch.least()} after`);
    const offset = resumedFrom(peers.laptop, 'sender-film.bin');
    assert.ok(offset >= held - BLOCK && offset % BLOCK === 0, `resumed from ${offset} of ${held}`);
    await waitFor(() => tempFiles(peers.laptop).length === 0, { timeout: 10000, what: 'no partial or record left on laptop' });
    assert.deepEqual(await historyEndsWith(peers.desk, 'sender-film.bin', 'sent done'), ['sent done']);
    assert.deepEqual(await historyEndsWith(peers.laptop, 'sender-film.bin', 'received done'), ['received done', 'received interrupted']);
  });
});

describe('the data channel', () => {
  test('a receiver killed half way and started again gets the rest over the channel', async () => {
    const peers = await pairOf(CHANNEL_ONLY);
    const { source, target, held, watch } = await interruptedTransfer(peers, 'channel-film.bin', CHANNEL_SIZE, 'laptop');
    await landedEqual(target, CHANNEL_SIZE, source);
    watch.stop();
    assert.ok(watch.least() >= held - BLOCK, `the partial held ${held} bytes when killed, and at least ${watch.least()} after`);
    const offset = resumedFrom(peers.laptop, 'channel-film.bin');
    assert.ok(offset >= held - BLOCK && offset % BLOCK === 0, `resumed from ${offset} of ${held}`);
    assert.ok(!peers.desk.console.some((line) => line.includes('over the direct link')), 'no direct link');
  });

  test('a file changed on the sender while the receiver is away arrives whole and equal', async () => {
    const peers = await pairOf(CHANNEL_ONLY);
    const size = 64 * MiB;
    const { source, target } = await interruptedTransfer(peers, 'changed.bin', size, 'laptop', {
      // Rewritten in the same second, its time would read the same: a file is told changed by
      // its size and its time in whole seconds (the whole file's hash then still catches it).
      beforeRestart: async (path) => {
        const { mtime } = statSync(path);
        await writeRandomFile(path, size);
        utimesSync(path, new Date(), new Date(mtime.getTime() + 5000));
      },
    });
    await landedEqual(target, size, source);
    assert.equal(resumedFrom(peers.laptop, 'changed.bin'), undefined, 'nothing of the old partial is kept');
  });
});
