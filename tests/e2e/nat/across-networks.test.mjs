// Computers on different networks, each behind a router that translates addresses, with
// nothing set but the server's URL: the server hands out the STUN and TURN servers. Restricted
// routers let a pair through the window punched by STUN; symmetric ones need the relay (coturn,
// started here on the public network), and a relay path cut for a few seconds is repaired by an
// ICE restart. Runs in networks of its own (scripts/isolated.sh, as run-tests.mjs does).
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { waitFor } from '../harness.mjs';
import { startServer } from '../peers.mjs';
import { pairThroughWindow, screenshot, startApp } from '../app-helpers.mjs';
import { canMakeNetworks, makeNetworks, PUBLIC_ADDRESS, RELAY_PORT, startRelay } from './networks.mjs';

const skip = canMakeNetworks();
const SECRET = randomBytes(24).toString('base64url');
const SERVER_PORT = 8787;
const MiB = 1024 * 1024;

const cleanups = [];
after(async () => {
  for (const clean of cleanups.reverse()) await clean().catch(() => {});
});

/** The public network, both homes and the server (and relay when asked), with one installation in each home, paired. */
async function setUp({ symmetric, flags, relay }) {
  const net = await makeNetworks({ symmetric });
  cleanups.push(async () => net.stop());
  if (relay) {
    const turn = await startRelay(net.pub, SECRET);
    cleanups.push(() => turn.stop());
  }
  const server = await startServer(flags, {
    address: PUBLIC_ADDRESS, port: SERVER_PORT, enter: net.pub.enter,
    env: flags.includes('--turn') ? { ...process.env, TARVO_SERVER_TURN_SECRET: SECRET } : process.env,
  });
  cleanups.push(() => server.stop());
  const env = { TARVO_DEFAULT_SERVER_URL: `ws://${PUBLIC_ADDRESS}:${SERVER_PORT}` };
  const a = await startApp({ name: 'home-a', env, enter: net.homeA.enter });
  const b = await startApp({ name: 'home-b', env, enter: net.homeB.enter });
  for (const app of [a, b]) cleanups.push(async () => { await app.stop(); rmSync(app.home, { recursive: true, force: true }); });
  const [keyOnA, keyOnB] = await pairThroughWindow(a, b);
  return { net, server, a, b, keyOnA, keyOnB };
}

const folderOf = async (app, key) => join(app.syncRoot, await app.evaluate((k) => window.__tarvoDebug.engine.getDeviceFolderOrPath(k), key));
const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

/** Puts a file of `size` random bytes where `from` sends it to `key`; where it lands on `to`, and its hash. */
async function dropFile(from, key, to, backKey, name, size) {
  const source = await folderOf(from, key);
  mkdirSync(source, { recursive: true });
  // Written beside the folder and moved in whole: the scanner never sees it half written.
  const path = join(source, name);
  writeFileSync(join(from.home, name), randomBytes(size));
  renameSync(join(from.home, name), path);
  return { target: join(await folderOf(to, backKey), name), hash: sha256(path), size };
}

const arrived = ({ target, hash, size }, timeout = 180000) => waitFor(
  () => existsSync(target) && statSync(target).size === size && sha256(target) === hash,
  { timeout, interval: 500, what: `${target} with equal bytes` });

/** The kinds of candidates of the selected pair of the partner's connection, as the connection's statistics give them. */
const roadOf = (app, key) => app.evaluate(async (k) => {
  const connection = window.__tarvoDebug.engine.peerConnections.peers.get(k);
  if (!connection || connection.connectionState !== 'connected') return null;
  const stats = await connection.getStats();
  let pair = null;
  stats.forEach((s) => { if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId); });
  if (!pair) return null;
  return { local: stats.get(pair.localCandidateId)?.candidateType, remote: stats.get(pair.remoteCandidateId)?.candidateType };
}, key);

describe('computers on different networks with only the server URL set', { skip }, () => {
  test('restricted routers, STUN only: they pair through the window and a file crosses without a relay', async () => {
    const { a, b, keyOnA, keyOnB } = await setUp({ symmetric: false, relay: true, flags: ['--stun', `stun:${PUBLIC_ADDRESS}:${RELAY_PORT}`] });
    const file = await dropFile(a, keyOnA, b, keyOnB, 'through-the-window.bin', 2 * MiB);
    await arrived(file, 60000);
    const road = await waitFor(() => roadOf(a, keyOnA), { what: 'the selected pair' });
    assert.notEqual(road.local, 'relay');
    assert.notEqual(road.remote, 'relay');
    assert.notEqual(road.local, 'host', 'the pair goes through the routers');
  });

  test('symmetric routers with the relay: 50 MiB each way over a relayed pair; a cut relay path is repaired by an ICE restart', async () => {
    const { net, server, a, b, keyOnA, keyOnB } = await setUp({ symmetric: true, relay: true, flags: ['--turn', `turn:${PUBLIC_ADDRESS}:${RELAY_PORT}?transport=udp`] });
    const there = await dropFile(a, keyOnA, b, keyOnB, 'there.bin', 50 * MiB);
    const back = await dropFile(b, keyOnB, a, keyOnA, 'back.bin', 50 * MiB);
    // While the bytes go, the card names the relay as their road (before the connection's pair
    // is known, the file's first report names none).
    await waitFor(async () => (await a.evaluate(() => document.querySelector('[data-transfer-road]')?.dataset.transferRoad)) === 'relay',
      { interval: 50, timeout: 30000, what: 'the relay as the road on the card' });
    await screenshot(a, 'card-through-a-relay', { settle: 0 });
    await Promise.all([arrived(there), arrived(back)]);
    const road = await waitFor(() => roadOf(a, keyOnA), { what: 'the selected pair' });
    assert.ok(road.local === 'relay' || road.remote === 'relay', `a relayed pair (${JSON.stringify(road)})`);
    assert.doesNotMatch(server.output(), new RegExp(SECRET));

    // The relay's path is cut while a file is under way: the same connection carries on.
    await a.evaluate((k) => { window.__tarvoDebug.engine.peerConnections.peers.get(k).beforeTheCut = true; }, keyOnA);
    const cut = await dropFile(a, keyOnA, b, keyOnB, 'across-the-cut.bin', 30 * MiB);
    const partial = join(b.syncRoot, '.temp');
    await waitFor(() => existsSync(partial) && readdirSync(partial).some((f) => statSync(join(partial, f)).size > 0), { timeout: 30000, interval: 50, what: 'the transfer under way' });
    // Long enough for the path to be found lost ("disconnected") and restarted, short of the SCTP giving up.
    await net.cut(14000);
    await arrived(cut);
    assert.equal(await a.evaluate((k) => window.__tarvoDebug.engine.peerConnections.peers.get(k)?.beforeTheCut === true, keyOnA), true, 'the same connection');
    assert.deepEqual(readdirSync(await folderOf(b, keyOnB)).filter((f) => f.startsWith('across-the-cut')), ['across-the-cut.bin']);
    assert.match(await a.log() + await b.log(), /Restarting ICE with/);
  });

  test('symmetric routers without a relay: nothing crashes, the files do not cross, each card says why', async () => {
    const { a, b, keyOnA, keyOnB } = await setUp({ symmetric: true, relay: false, flags: [] });
    const files = [await dropFile(a, keyOnA, b, keyOnB, 'stays.bin', 1024), await dropFile(b, keyOnB, a, keyOnA, 'stays-too.bin', 1024)];
    for (const app of [a, b]) {
      await app.page.waitForSelector('.device-card [data-unreachable="no-relay"]', { timeout: 40000 });
      assert.match(await app.evaluate(() => document.querySelector('[data-unreachable]').textContent), /no relay/);
      assert.match(await app.log(), /No path to .*the server offers no relay/);
    }
    // The failed sends raise their alerts as before; the card stays readable behind them.
    const dismissAlerts = () => a.evaluate(() => document.querySelectorAll('[data-dialog="alert"] [data-action="ok"]').forEach((b) => b.click()));
    await dismissAlerts();
    await screenshot(a, 'card-cannot-be-reached');
    await a.evaluate(() => document.querySelector('[data-tab="settings"]').click());
    await a.page.waitForSelector('[data-lang="ar"]', { timeout: 15000 });
    await a.evaluate(() => document.querySelector('[data-lang="ar"]').click());
    await a.evaluate(() => document.querySelector('[data-tab="devices"]').click());
    await waitFor(async () => /ترحيل/.test(await a.evaluate(() => document.querySelector('[data-unreachable]')?.textContent ?? '')), { what: 'the reason in Arabic' });
    await dismissAlerts();
    await screenshot(a, 'card-cannot-be-reached-ar');
    for (const file of files) assert.equal(existsSync(file.target), false);
    assert.equal(a.proc.exitCode, null);
    assert.equal(b.proc.exitCode, null);
  });
});
