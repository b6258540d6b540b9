// Direct-link benchmark: one file sent from a path between two paired instances of the real
// program, whose hosts carry the bytes over their direct TLS link, against a plain TCP copy
// of the same file into a file on the same disk (socat to socat over the same addresses),
// measured before and after the transfer in the same run and averaged. Reports MiB/s, the
// growth of each instance's resident memory (process tree, sampled from /proc) and the CPU
// the two pages use during the transfer (all web engine processes of each instance).
// Goals: at least 0.5 x the TCP copy, at most 64 MiB growth per side, each page under 10 %
// of a core. Both windows are hidden, as while the program syncs from the tray.
// Usage: scripts/isolated.sh node bench/transfer/direct.mjs [file MiB, default 1024]
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor } from '../../tests/e2e/harness.mjs';
import { partnerFolder, startPairedPeers, writeRandomFile } from '../../tests/e2e/peers.mjs';
import { cpuSeconds, sampleMemory, treeRss } from '../lib/processes.mjs';
import { stopPeers, timeReceiving } from '../lib/transfer.mjs';

const MiB = 1024 * 1024;
const [fileMiB = 1024] = process.argv.slice(2).map(Number);
// The page's CPU is read as that of all the web engine's processes of the instance (renderer,
// GPU, network service): its renderers are forked from the zygote and keep the zygote's
// command line, so they cannot be told apart; the sum bounds the page's share from above.
const WEB_ENGINE = 'QtWebEngineProcess';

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

ensureSocat();
const { server, desk, laptop } = await startPairedPeers({ prefix: 'bench-direct-' });
let file;
try {
  const key = laptop.details.hardwareId;
  for (const instance of [desk, laptop]) await instance.evaluate(() => window.__tarvoDebug.connectHost().then((host) => host.hideWindow()));
  await desk.evaluate((k) => window.__tarvoDebug.engine.sendClipboardText(k, 'warm up'), key);
  await waitFor(() => laptop.evaluate(() => window.__peers.clipboard.length > 0), { what: 'the engine channel open' });

  file = await writeRandomFile(join(desk.home, 'bench.bin'), fileMiB * MiB);
  const copyFolder = join(laptop.home, 'tcp-copy');
  mkdirSync(copyFolder, { recursive: true });
  // The address the receiver's listener takes in the isolated namespace; loopback elsewhere.
  const address = process.env.TARVO_ISOLATED === '1' ? '10.213.0.2' : '127.0.0.1';
  const tcpBefore = await tcpCopy(file, join(copyFolder, 'copy.bin'), address);

  await timeReceiving(laptop);
  const before = [desk, laptop].map((instance) => treeRss(instance.proc.pid));
  const memory = sampleMemory([desk, laptop]);
  await desk.evaluate((k, f) => { void window.__tarvoDebug.engine.sendFile(k, f); }, key, { name: 'bench.bin', size: fileMiB * MiB, path: file });
  // The page's CPU counts from the receiver's "meta" on (the sender's local copy comes first).
  await waitFor(() => laptop.evaluate(() => window.__benchTransfer.first > 0), { timeout: 600000, interval: 20, what: 'the transfer started' });
  const cpuBefore = [desk, laptop].map((instance) => cpuSeconds(instance.proc.pid, WEB_ENGINE));
  const cpuStarted = performance.now();
  await waitFor(async () => (await laptop.evaluate(() => window.__benchTransfer.last)) > 0, { timeout: 3600000, interval: 100, what: 'the file received' });
  const cpuWall = (performance.now() - cpuStarted) / 1000;
  const pageCpu = [desk, laptop].map((instance, i) => (cpuSeconds(instance.proc.pid, WEB_ENGINE) - cpuBefore[i]) / cpuWall);
  const peaks = memory.stop();
  const { first, last } = await laptop.evaluate(() => window.__benchTransfer);
  const target = join(await partnerFolder(laptop, desk.details.hardwareId), 'bench.bin');
  if (statSync(target).size !== fileMiB * MiB) throw new Error('the received file has the wrong size');
  const errors = (await Promise.all([desk, laptop].map((instance) => instance.evaluate(() => window.__peers.errors)))).flat();
  if (errors.length) throw new Error(`transfer errors: ${errors.join('; ')}`);
  if (!desk.console.includes('Sent "bench.bin" over the direct link')) throw new Error('the file did not take the direct link');
  rmSync(target, { force: true });

  const tcpAfter = await tcpCopy(file, join(copyFolder, 'copy.bin'), address);
  const tcp = (tcpBefore + tcpAfter) / 2;
  const direct = fileMiB / ((last - first) / 1000);
  const mib = (bytes) => (bytes / MiB).toFixed(1);
  console.log(`plain TCP copy with socat (reference, before and after): ${tcpBefore.toFixed(1)} and ${tcpAfter.toFixed(1)}, mean ${tcp.toFixed(1)} MiB/s`);
  console.log(`direct transfer of ${fileMiB} MiB, receiver's "meta" to file in place: ${direct.toFixed(1)} MiB/s (${(direct / tcp).toFixed(2)} x TCP, goal >= 0.5)`);
  [['sender', 0], ['receiver', 1]].forEach(([side, i]) => {
    console.log(`${side} RSS of the process tree: ${mib(before[i])} MiB before, ${mib(peaks[i])} MiB peak, growth ${mib(peaks[i] - before[i])} MiB (goal <= 64)`);
    console.log(`${side} page CPU during the transfer (all its web engine processes): ${(pageCpu[i] * 100).toFixed(1)} % of a core (goal < 10)`);
  });
} finally {
  await stopPeers({ server, desk, laptop }, file);
}
