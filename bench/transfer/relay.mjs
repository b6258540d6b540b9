// Transfer through a relay: two installations behind symmetric routers (networks made as the
// end-to-end test makes them, tests/e2e/nat/networks.mjs), the relay (coturn) handed out by
// tarvo-server. One file sent through the engine, against the raw data channel between the
// same two pages through the same relay, measured in the same run before and after.
// Goal: at least 0.9 x the raw rate through the relay.
// Usage: scripts/isolated.sh node bench/transfer/relay.mjs [file MiB, default 256] [raw MiB, default 64]
import { createHmac, randomBytes } from 'node:crypto';
import { rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor } from '../../tests/e2e/harness.mjs';
import { canMakeNetworks, makeNetworks, PUBLIC_ADDRESS, RELAY_PORT, startRelay } from '../../tests/e2e/nat/networks.mjs';
import { partnerFolder, startPairedPeers, startServer, writeRandomFile } from '../../tests/e2e/peers.mjs';
import { connectPages, measureDataChannel } from '../lib/datachannel.mjs';
import { stopPeers, timeReceiving } from '../lib/transfer.mjs';

const MiB = 1024 * 1024;
const [fileMiB = 256, rawMiB = 64] = process.argv.slice(2).map(Number);
const why = canMakeNetworks();
if (why) {
  console.log(`skipped: ${why}`);
  process.exit(0);
}

const net = await makeNetworks({ symmetric: true });
const secret = randomBytes(24).toString('base64url');
const relay = await startRelay(net.pub, secret);
const turn = `turn:${PUBLIC_ADDRESS}:${RELAY_PORT}?transport=udp`;
let peers;
let file;
try {
  const server = await startServer(['--turn', turn], {
    address: PUBLIC_ADDRESS, port: 8787, enter: net.pub.enter, env: { ...process.env, TARVO_SERVER_TURN_SECRET: secret },
  });
  // The receiver opens no direct link, so that the file takes the data channel.
  peers = await startPairedPeers({
    prefix: 'bench-relay-', server, deskEnter: net.homeA.enter, laptopEnter: net.homeB.enter, laptopEnv: { TARVO_DIRECT_TEST: 'off' },
  });
  const { desk, laptop } = peers;
  const key = laptop.details.hardwareId;
  for (const instance of [desk, laptop]) await instance.evaluate(() => window.__tarvoDebug.connectHost().then((host) => host.hideWindow()));

  // The reference: the raw data channel between the two pages, through the same relay with
  // credentials of the form the server hands out.
  const username = `${Math.floor(Date.now() / 1000) + 3600}:bench`;
  const credential = createHmac('sha1', secret).update(username).digest('base64');
  await connectPages(desk.page, laptop.page, [{ urls: turn, username, credential }]);
  const rawBefore = await measureDataChannel(desk.page, laptop.page, rawMiB * MiB);

  await desk.evaluate((k) => window.__tarvoDebug.engine.sendClipboardText(k, 'warm up'), key);
  await waitFor(() => laptop.evaluate(() => window.__peers.clipboard.length > 0), { timeout: 60000, what: 'the engine channel open' });
  const road = await desk.evaluate(async (k) => {
    const connection = window.__tarvoDebug.engine.peerConnections.peers.get(k);
    const stats = await connection.getStats();
    let pair;
    stats.forEach((s) => { if (s.type === 'transport' && s.selectedCandidatePairId) pair = stats.get(s.selectedCandidatePairId); });
    return pair && [stats.get(pair.localCandidateId)?.candidateType, stats.get(pair.remoteCandidateId)?.candidateType].join(' / ');
  }, key);

  file = await writeRandomFile(join(desk.home, 'bench.bin'), fileMiB * MiB);
  await timeReceiving(laptop);
  const started = Date.now();
  await desk.evaluate((k, f) => { void window.__tarvoDebug.engine.sendFile(k, f); }, key, { name: 'bench.bin', size: fileMiB * MiB, path: file });
  const target = join(await partnerFolder(laptop, desk.details.hardwareId), 'bench.bin');
  await waitFor(async () => (await laptop.evaluate(() => window.__benchTransfer.last)) > 0, { timeout: 3600000, interval: 250, what: 'the file received' });
  const wallSeconds = (Date.now() - started) / 1000;
  const { first, last } = await laptop.evaluate(() => window.__benchTransfer);
  if (statSync(target).size !== fileMiB * MiB) throw new Error('the received file has the wrong size');

  const rawAfter = await measureDataChannel(desk.page, laptop.page, rawMiB * MiB);
  const raw = (rawBefore + rawAfter) / 2;
  const streaming = fileMiB / ((last - first) / 1000);
  console.log(`selected pair of the engine's connection (local / remote candidate): ${road}`);
  console.log(`raw data channel through the relay (reference, ${rawMiB} MiB before and after): ${rawBefore.toFixed(1)} and ${rawAfter.toFixed(1)}, mean ${raw.toFixed(1)} MiB/s`);
  console.log(`transfer of ${fileMiB} MiB through the relay, receiver's first to last frame: ${streaming.toFixed(1)} MiB/s (${(streaming / raw).toFixed(2)} x raw, goal >= 0.9)`);
  console.log(`transfer of ${fileMiB} MiB through the relay, call to file in place: ${(fileMiB / wallSeconds).toFixed(1)} MiB/s`);
  rmSync(target, { force: true });
} finally {
  if (peers) await stopPeers(peers, file);
  await relay.stop();
  net.stop();
}
