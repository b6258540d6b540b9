// Transfer benchmark: one file sent from a path between two paired instances of the real
// program over a real tarvo-server, against the raw data-channel rate between the same two
// pages measured in the same run. Reports MiB/s, the peak resident memory of each
// instance's whole process tree (sampled from /proc) and its growth during the transfer, and
// the CPU each page used during the transfer (all web engine processes of each instance).
// Goal: at least 0.9 x the raw rate, at most 64 MiB of growth on either side.
// The reference is measured before and after the transfer and averaged, because the data
// channel's rate drifts by a fifth between runs on a loaded two-core machine. Both windows
// are hidden, as while the program syncs from the tray; with --visible they are shown, and
// both the reference and the transfer then share the machine with the page's drawing.
// Usage: scripts/isolated.sh node bench/transfer/run.mjs [--visible] [file MiB, default 1024] [raw MiB, default 256]
import { rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor } from '../../tests/e2e/harness.mjs';
import { partnerFolder, startPairedPeers, writeRandomFile } from '../../tests/e2e/peers.mjs';
import { connectPages, measureDataChannel } from '../lib/datachannel.mjs';
import { sampleMemory, treeRss } from '../lib/processes.mjs';
import { percentOfCore, startPageCpu, stopPeers, timeReceiving } from '../lib/transfer.mjs';

const MiB = 1024 * 1024;
const visible = process.argv.includes('--visible');
const [fileMiB = 1024, rawMiB = 256] = process.argv.slice(2).filter((arg) => arg !== '--visible').map(Number);

// The receiver opens no direct link, so that the file takes the data channel.
const { server, desk, laptop } = await startPairedPeers({ prefix: 'bench-', laptopEnv: { TARVO_DIRECT_TEST: 'off' } });
let file;
try {
  const key = laptop.details.hardwareId;

  if (!visible) for (const instance of [desk, laptop]) await instance.evaluate(() => window.__tarvoDebug.connectHost().then((host) => host.hideWindow()));

  // The reference: raw data channel between the two pages, as the engine sends (32 KiB frames, 8 MiB queue).
  await connectPages(desk.page, laptop.page);
  const rawBefore = await measureDataChannel(desk.page, laptop.page, rawMiB * MiB);

  // Open and prove the engine's channel first, so that the transfer measures streaming alone.
  await desk.evaluate((k) => window.__tarvoDebug.engine.sendClipboardText(k, 'warm up'), key);
  await waitFor(() => laptop.evaluate(() => window.__peers.clipboard.length > 0), { what: 'the engine channel open' });

  file = await writeRandomFile(join(desk.home, 'bench.bin'), fileMiB * MiB);
  await timeReceiving(laptop);
  const before = [desk, laptop].map((instance) => treeRss(instance.proc.pid));
  const memory = sampleMemory([desk, laptop]);
  const started = Date.now();
  const pageCpu = startPageCpu([desk, laptop]);
  await desk.evaluate((k, f) => { void window.__tarvoDebug.engine.sendFile(k, f); }, key, { name: 'bench.bin', size: fileMiB * MiB, path: file });
  const target = join(await partnerFolder(laptop, desk.details.hardwareId), 'bench.bin');
  await waitFor(async () => (await laptop.evaluate(() => window.__benchTransfer.last)) > 0, { timeout: 3600000, interval: 250, what: 'the file received' });
  const wallSeconds = (Date.now() - started) / 1000;
  const cpu = pageCpu.stop();
  const peaks = memory.stop();
  const { first, last } = await laptop.evaluate(() => window.__benchTransfer);
  if (statSync(target).size !== fileMiB * MiB) throw new Error('the received file has the wrong size');
  const errors = await Promise.all([desk, laptop].map((instance) => instance.evaluate(() => window.__peers.errors)));
  if (errors.flat().length) throw new Error(`transfer errors: ${errors.flat().join('; ')}`);

  const rawAfter = await measureDataChannel(desk.page, laptop.page, rawMiB * MiB);
  const raw = (rawBefore + rawAfter) / 2;
  const streaming = fileMiB / ((last - first) / 1000);
  const whole = fileMiB / wallSeconds;
  const mib = (bytes) => (bytes / MiB).toFixed(1);
  console.log(`windows ${visible ? 'shown' : 'hidden'}`);
  console.log(`raw data channel (reference, ${rawMiB} MiB before and after): ${rawBefore.toFixed(1)} and ${rawAfter.toFixed(1)}, mean ${raw.toFixed(1)} MiB/s`);
  console.log(`transfer of ${fileMiB} MiB, receiver's first to last frame: ${streaming.toFixed(1)} MiB/s (${(streaming / raw).toFixed(2)} x raw, goal >= 0.9)`);
  console.log(`transfer of ${fileMiB} MiB, call to file in place (local copy included): ${whole.toFixed(1)} MiB/s (${(whole / raw).toFixed(2)} x raw)`);
  [['sender', 0], ['receiver', 1]].forEach(([side, i]) => {
    console.log(`${side} RSS of the process tree: ${mib(before[i])} MiB before, ${mib(peaks[i])} MiB peak, growth ${mib(peaks[i] - before[i])} MiB (goal <= 64)`);
    console.log(`${side} page CPU during the transfer (all its web engine processes): ${percentOfCore(cpu[i])}`);
  });
  rmSync(target, { force: true });
} finally {
  await stopPeers({ server, desk, laptop }, file);
}
