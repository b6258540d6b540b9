// Files between two real installations over the direct link of their hosts, and the fallback
// to the data channel when the link cannot be made or breaks.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { waitFor } from './harness.mjs';
import { partnerFolder, recorded, sha256, startPairedPeers, stopPairedPeers, tempFiles, writeRandomFile } from './peers.mjs';

const MiB = 1024 * 1024;
const running = [];

after(() => stopPairedPeers(running));

async function pairOf({ deskEnv = {}, laptopEnv = {}, ...options }) {
  // Small files take the channel by default; here files of every size take the direct road.
  const everySize = { TARVO_DIRECT_MIN_BYTES: '0' };
  const peers = await startPairedPeers({ ...options, deskEnv: { ...everySize, ...deskEnv }, laptopEnv: { ...everySize, ...laptopEnv } });
  running.push(peers);
  return peers;
}

/** `from` sends a fresh random file of `size` bytes to `to`; resolves with both paths once it is in place. */
async function send(from, to, name, size) {
  const folder = join(from.home, 'outbox');
  mkdirSync(folder, { recursive: true });
  const path = await writeRandomFile(join(folder, name), size);
  await from.evaluate((key, file) => {
    window.__sent = null;
    window.__tarvoDebug.engine.sendFile(key, file).then(() => { window.__sent = 'done'; }, (error) => { window.__sent = String(error); });
  }, to.details.hardwareId, { name, size, path });
  assert.equal(await waitFor(() => from.evaluate(() => window.__sent), { timeout: 120000, interval: 250, what: `${name} sent` }), 'done');
  const target = join(await partnerFolder(to, from.details.hardwareId), name);
  await waitFor(() => existsSync(target) && statSync(target).size === size, { timeout: 60000, what: `${name} in place` });
  return { path, target };
}

const road = (instance, name) => {
  const direct = instance.console.some((line) => line === `Sent "${name}" over the direct link`);
  const fellBack = instance.console.some((line) => line.startsWith(`The direct link for "${name}" failed`));
  return { direct, fellBack };
};

async function noTraces(...instances) {
  for (const instance of instances) {
    assert.deepEqual((await recorded(instance)).errors, [], `errors on ${instance.name}`);
    assert.deepEqual(tempFiles(instance), [], `temporary files on ${instance.name}`);
  }
}

describe('the direct road', () => {
  let desk;
  let laptop;
  before(async () => ({ desk, laptop } = await pairOf({ prefix: 'direct-' })));

  test('files of 0 B, 1 B, 32769 B and 200 MiB arrive with equal SHA-256', async () => {
    for (const [name, size] of [['empty.bin', 0], ['one.bin', 1], ['odd.bin', 32769], ['big.bin', 200 * MiB]]) {
      const { path, target } = await send(desk, laptop, name, size);
      assert.equal(await sha256(target), await sha256(path), name);
      assert.deepEqual(road(desk, name), { direct: true, fellBack: false }, name);
    }
    await noTraces(desk, laptop);
  });
});

describe('falling back to the data channel', () => {
  // "cutter" breaks every link after 5 MiB; "closed" announces a listener nobody answers at.
  let cutter;
  let closed;
  before(async () => ({ desk: cutter, laptop: closed } = await pairOf({
    prefix: 'fallback-', deskEnv: { TARVO_DIRECT_TEST: `cut-after=${5 * MiB}` }, laptopEnv: { TARVO_DIRECT_TEST: 'unreachable' },
  })));

  test('a link cut in the middle of a file finishes over the channel, as one transfer', async () => {
    const { path, target } = await send(closed, cutter, 'cut.bin', 12 * MiB + 7);
    assert.equal(await sha256(target), await sha256(path));
    assert.deepEqual(road(closed, 'cut.bin'), { direct: false, fellBack: true });
    await noTraces(cutter, closed);
  });

  test('a receiver whose listener cannot be reached gets the file over the channel', async () => {
    const { path, target } = await send(cutter, closed, 'unreached.bin', 3 * MiB);
    assert.equal(await sha256(target), await sha256(path));
    assert.deepEqual(road(cutter, 'unreached.bin'), { direct: false, fellBack: true });
    await noTraces(cutter, closed);
  });
});
