// Direct-link benchmark: one file sent from a path between two paired instances of the real
// program, whose hosts carry the bytes over their direct TLS link, against a plain TCP copy
// of the same file into a file on the same disk (socat to socat over the same addresses),
// measured before and after the transfers in the same run and averaged. Reports MiB/s, the
// growth of each instance's resident memory (process tree, sampled from /proc) and the CPU
// the two pages use during the transfer (all web engine processes of each instance).
// Both windows are hidden, as while the program syncs from the tray. With --visible the file
// is first sent with both windows shown and focused, drawn in software (offscreen), then again
// with them hidden, and the shown transfer is compared with the hidden one as well.
// Goals: at least 0.5 x the TCP copy hidden, 0.7 x shown and 0.9 x the hidden transfer shown;
// at most 64 MiB growth per side; each page under 10 % of a core.
// Usage: scripts/isolated.sh node bench/transfer/direct.mjs [--visible] [file MiB, default 1024]
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor } from '../../tests/e2e/harness.mjs';
import { partnerFolder, startPairedPeers, writeRandomFile } from '../../tests/e2e/peers.mjs';
import { sampleMemory, treeRss } from '../lib/processes.mjs';
import { percentOfCore, startPageCpu, stopPeers, timeReceiving } from '../lib/transfer.mjs';

const MiB = 1024 * 1024;
const visible = process.argv.includes('--visible');
const [fileMiB = 1024] = process.argv.slice(2).filter((arg) => arg !== '--visible').map(Number);

/** socat is the reference's own tool: installed here when missing. */
function ensureSocat() {
  try {
    execFileSync('socat', ['-V'], { stdio: 'ignore' });
  } catch {
    execFileSync('apt-get', ['install', '-y', 'socat'], { stdio: 'inherit' });
  }
}

const exited = (child) => new Promise((resolve, reject) => child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`socat exited with ${code}`)))));

/** MiB/s of a plain TCP copy of `file` to `target` through `address`, both ends on this machine. */
async function tcpCopy(file, target, address) {
  rmSync(target, { force: true });
  const port = 40000 + Math.floor(Math.random() * 20000);
  const started = performance.now();
  const receiver = spawn('socat', ['-u', `TCP-LISTEN:${port},bind=${address},reuseaddr`, `CREATE:${target}`], { stdio: 'ignore' });
  const received = exited(receiver);
  // Retries until the listener is up.
  await waitFor(async () => {
    const sender = spawn('socat', ['-u', `FILE:${file}`, `TCP:${address}:${port}`], { stdio: 'ignore' });
    return exited(sender).then(() => true, () => false);
  }, { timeout: 10000, interval: 20, what: 'the TCP copy started' });
  await received;
  const seconds = (performance.now() - started) / 1000;
  if (statSync(target).size !== statSync(file).size) throw new Error('the TCP copy has the wrong size');
  rmSync(target, { force: true });
  return statSync(file).size / MiB / seconds;
}

const hideWindows = (instances) => Promise.all(instances.map((instance) =>
  instance.evaluate(() => window.__tarvoDebug.connectHost().then((host) => host.hideWindow()))));

/** Sends `file` from desk to laptop over the direct link: MiB/s, memory and the pages' CPU. */
async function directTransfer({ desk, laptop }, file) {
  const key = laptop.details.hardwareId;
  await timeReceiving(laptop);
  const before = [desk, laptop].map((instance) => treeRss(instance.proc.pid));
  const memory = sampleMemory([desk, laptop]);
  const sent = desk.console.filter((line) => line === 'Sent "bench.bin" over the direct link').length;
  await desk.evaluate((k, f) => { void window.__tarvoDebug.engine.sendFile(k, f); }, key, { name: 'bench.bin', size: fileMiB * MiB, path: file });
  // The page's CPU counts from the receiver's "meta" on (the sender's local copy comes first).
  await waitFor(() => laptop.evaluate(() => window.__benchTransfer.first > 0), { timeout: 600000, interval: 20, what: 'the transfer started' });
  const pageCpu = startPageCpu([desk, laptop]);
  await waitFor(async () => (await laptop.evaluate(() => window.__benchTransfer.last)) > 0, { timeout: 3600000, interval: 100, what: 'the file received' });
  const cpu = pageCpu.stop();
  const peaks = memory.stop();
  const { first, last } = await laptop.evaluate(() => window.__benchTransfer);
  const target = join(await partnerFolder(laptop, desk.details.hardwareId), 'bench.bin');
  if (statSync(target).size !== fileMiB * MiB) throw new Error('the received file has the wrong size');
  const errors = (await Promise.all([desk, laptop].map((instance) => instance.evaluate(() => window.__peers.errors)))).flat();
  if (errors.length) throw new Error(`transfer errors: ${errors.join('; ')}`);
  if (desk.console.filter((line) => line === 'Sent "bench.bin" over the direct link').length !== sent + 1) throw new Error('the file did not take the direct link');
  rmSync(target, { force: true });
  return { rate: fileMiB / ((last - first) / 1000), before, peaks, cpu };
}

ensureSocat();
const { server, desk, laptop } = await startPairedPeers({ prefix: 'bench-direct-' });
let file;
try {
  const key = laptop.details.hardwareId;
  if (!visible) await hideWindows([desk, laptop]);
  await desk.evaluate((k) => window.__tarvoDebug.engine.sendClipboardText(k, 'warm up'), key);
  await waitFor(() => laptop.evaluate(() => window.__peers.clipboard.length > 0), { what: 'the engine channel open' });

  file = await writeRandomFile(join(desk.home, 'bench.bin'), fileMiB * MiB);
  const copyFolder = join(laptop.home, 'tcp-copy');
  mkdirSync(copyFolder, { recursive: true });
  // The address the receiver's listener takes in the isolated namespace; loopback elsewhere.
  const address = process.env.TARVO_ISOLATED === '1' ? '10.213.0.2' : '127.0.0.1';
  const tcpBefore = await tcpCopy(file, join(copyFolder, 'copy.bin'), address);
  const shown = visible ? await directTransfer({ desk, laptop }, file) : null;
  if (visible) await hideWindows([desk, laptop]);
  const hidden = await directTransfer({ desk, laptop }, file);
  const tcpAfter = await tcpCopy(file, join(copyFolder, 'copy.bin'), address);

  const tcp = (tcpBefore + tcpAfter) / 2;
  const mib = (bytes) => (bytes / MiB).toFixed(1);
  console.log(`plain TCP copy with socat (reference, before and after): ${tcpBefore.toFixed(1)} and ${tcpAfter.toFixed(1)}, mean ${tcp.toFixed(1)} MiB/s`);
  for (const [label, run, goal] of [['windows shown and focused', shown, 0.7], ['windows hidden', hidden, 0.5]]) {
    if (!run) continue;
    console.log(`${label}: direct transfer of ${fileMiB} MiB, receiver's "meta" to file in place: ${run.rate.toFixed(1)} MiB/s (${(run.rate / tcp).toFixed(2)} x TCP, goal >= ${goal})`);
    [['sender', 0], ['receiver', 1]].forEach(([side, i]) => {
      console.log(`${label}: ${side} RSS of the process tree: ${mib(run.before[i])} MiB before, ${mib(run.peaks[i])} MiB peak, growth ${mib(run.peaks[i] - run.before[i])} MiB (goal <= 64)`);
      console.log(`${label}: ${side} page CPU during the transfer (all its web engine processes): ${percentOfCore(run.cpu[i])} (goal < 10)`);
    });
  }
  if (shown) console.log(`shown against hidden: ${(shown.rate / hidden.rate).toFixed(2)} x (goal >= 0.9)`);
} finally {
  await stopPeers({ server, desk, laptop }, file);
}
