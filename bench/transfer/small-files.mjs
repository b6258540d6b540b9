// Small-files benchmark: many small files moved at once into a partner's folder of one real
// installation, until all of them lie in the other installation's folder (the host's folder
// watch or the timed scan finds them, the engine sends them together over the hosts' direct
// link where the connection allows it, the receiver's host stores them), against tar
// piping the same files over a plain TCP connection on this machine into a fresh folder,
// measured in the same run, before and after, and averaged. Goal: at least 0.1 x tar's rate.
// --folders=N spreads the files over N folders of one top folder that is moved in at once (a
// first sync of a tree); goal then at least 0.2 x tar's rate.
// Both windows are hidden (as while the program syncs from the tray); --visible shows them,
// focused, drawn in software (offscreen). Either way it reports the CPU each page used until
// the last file arrived (all web engine processes of each instance).
// --profile adds, for the transfer, the host commands each page called per file, the CPU time
// of each process, and the functions of each page that took the most time (build with
// TARVO_UI_MINIFY=0 to read their own names).
// Usage: scripts/isolated.sh node bench/transfer/small-files.mjs [--visible] [--profile] [--folders=N] [files, default 2000] [KiB, default 4]
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, connect } from 'node:net';
import { once } from 'node:events';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { sleep, waitFor } from '../../tests/e2e/harness.mjs';
import { mirroredFolders, startPairedPeers } from '../../tests/e2e/peers.mjs';
import { cpuBetween, cpuByRole, profileSummary, startHostCallCount, startProfile } from '../lib/page-profile.mjs';
import { percentOfCore, startPageCpu } from '../lib/transfer.mjs';

const flags = new Set(process.argv.slice(2).filter((arg) => arg.startsWith('--')));
const visible = flags.has('--visible');
const profiling = flags.has('--profile');
const folders = Number([...flags].find((flag) => flag.startsWith('--folders='))?.split('=')[1] ?? 0);
const [count = 2000, kib = 4] = process.argv.slice(2).filter((arg) => !arg.startsWith('--')).map(Number);
const GOAL = folders > 0 ? 0.2 : 0.1;
const STALL_MS = 30000;
/** With folders, the top folder moved in at once. */
const TREE = 'tree';

const nameOf = (i) => `${folders > 0 ? `folder-${String(i % folders).padStart(3, '0')}/` : ''}small-${String(i).padStart(5, '0')}.bin`;

/** The files below `folder`, by their paths relative to it. */
function filesBelow(folder, prefix = '') {
  if (!existsSync(folder)) return [];
  return readdirSync(folder, { withFileTypes: true }).flatMap((item) => (item.isDirectory()
    ? filesBelow(join(folder, item.name), `${prefix}${item.name}/`)
    : [`${prefix}${item.name}`]));
}

/** Writes the files into a new folder under `parent`; returns the folder. */
function writeFiles(parent, label) {
  const folder = join(parent, label);
  for (let i = 0; i < count; i++) {
    mkdirSync(join(folder, nameOf(i), '..'), { recursive: true });
    writeFileSync(join(folder, nameOf(i)), randomBytes(kib * 1024));
  }
  return folder;
}

/** tar of `source` into a TCP connection on loopback, untarred on the other end into a fresh folder: seconds. */
async function tarOverTcp(source, scratch) {
  const target = mkdtempSync(join(scratch, 'tar-target-'));
  const untar = spawn('tar', ['-x', '-f', '-', '-C', target], { stdio: ['pipe', 'ignore', 'inherit'] });
  const server = createServer((socket) => socket.pipe(untar.stdin));
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const started = process.hrtime.bigint();
  const tar = spawn('tar', ['-c', '-f', '-', '-C', source, '.'], { stdio: ['ignore', 'pipe', 'inherit'] });
  tar.stdout.pipe(connect(server.address().port, '127.0.0.1'));
  const [code] = await once(untar, 'exit');
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  server.close();
  if (code !== 0) throw new Error(`tar -x exited with ${code}`);
  if (filesBelow(target).length !== count) throw new Error('tar delivered the wrong number of files');
  rmSync(target, { recursive: true, force: true });
  return seconds;
}

const scratch = mkdtempSync(join(tmpdir(), 'tarvo-bench-small-'));
const { server, desk, laptop } = await startPairedPeers({ prefix: 'bench-' });
try {
  if (!visible) for (const instance of [desk, laptop]) await instance.evaluate(() => window.__tarvoDebug.connectHost().then((host) => host.hideWindow()));
  const [onDesk, onLaptop] = await mirroredFolders(desk, laptop);

  // Open and prove the engine's channel first, so that the transfer measures the files alone.
  await desk.evaluate((k) => window.__tarvoDebug.engine.sendClipboardText(k, 'warm up'), laptop.details.hardwareId);
  await waitFor(() => laptop.evaluate(() => window.__peers.clipboard.length > 0), { what: 'the engine channel open' });
  // A refresh that has seen the empty folder, so that the files count as new.
  await desk.evaluate(() => window.__tarvoDebug.refresh());

  const tarSource = writeFiles(scratch, 'tar-source');
  const tarBefore = await tarOverTcp(tarSource, scratch);

  const staged = writeFiles(desk.home, 'staged');
  const expected = new Map(filesBelow(staged).map((name) => [folders > 0 ? `${TREE}/${name}` : name, readFileSync(join(staged, name))]));
  const counters = profiling ? await Promise.all([desk, laptop].map(startHostCallCount)) : [];
  const profiles = profiling ? await Promise.all([desk, laptop].map(startProfile)) : [];
  const cpuBefore = profiling ? [desk, laptop].map((instance) => cpuByRole(instance.proc.pid)) : [];

  const started = Date.now();
  const pageCpu = startPageCpu([desk, laptop]);
  if (folders > 0) renameSync(staged, join(onDesk, TREE));
  else for (const name of expected.keys()) renameSync(join(staged, name), join(onDesk, name));
  // Until all arrived, or nothing more arrived for a while: files that never come are reported.
  let firstArrival = 0;
  let lastArrival = started;
  let arrived = 0;
  while (arrived < count && Date.now() - lastArrival < STALL_MS) {
    // A tree is walked less often: the walk itself takes time from the programs.
    await sleep(folders > 0 ? 250 : 50);
    const now = filesBelow(onLaptop).filter((name) => expected.has(name)).length;
    if (now > arrived) {
      lastArrival = Date.now();
      if (!firstArrival) firstArrival = lastArrival;
      arrived = now;
    }
  }
  const seconds = (lastArrival - started) / 1000;
  const cpu = pageCpu.stop();

  const cpuAfter = profiling ? [desk, laptop].map((instance) => cpuByRole(instance.proc.pid)) : [];
  const summaries = profiling ? await Promise.all(profiles.map((profile) => profile.stop().then(profileSummary))) : [];
  const calls = profiling ? await Promise.all(counters.map((counter) => counter.stop())) : [];

  for (const [name, bytes] of expected) {
    if (!existsSync(join(onLaptop, name))) continue;
    if (!readFileSync(join(onLaptop, name)).equals(bytes)) throw new Error(`${name} arrived with other content`);
  }
  const errors = (await Promise.all([desk, laptop].map((instance) => instance.evaluate(() => window.__peers.errors)))).flat();

  const tarAfter = await tarOverTcp(tarSource, scratch);
  const tarRate = count / ((tarBefore + tarAfter) / 2);
  const rate = arrived / seconds;
  console.log(`windows ${visible ? 'shown' : 'hidden'}; ${count} files of ${kib} KiB${folders > 0 ? ` in ${folders} folders of one folder moved in at once` : ''}`);
  console.log(`tar over TCP (reference, before and after): ${(count / tarBefore).toFixed(0)} and ${(count / tarAfter).toFixed(0)}, mean ${tarRate.toFixed(0)} files/s`);
  if (arrived < count) console.log(`LOST: only ${arrived} of ${count} files arrived; nothing more came for ${STALL_MS / 1000} s`);
  console.log(`moved into the partner's folder until the last arrived: ${seconds.toFixed(2)} s, ${rate.toFixed(1)} files/s (first after ${((firstArrival - started) / 1000).toFixed(2)} s)`);
  console.log(`ratio ${(rate / tarRate).toFixed(3)} x tar (goal >= ${GOAL})`);
  [['sender', 0], ['receiver', 1]].forEach(([side, i]) => console.log(`${side} page CPU until the last arrived (all its web engine processes): ${percentOfCore(cpu[i])}`));
  if (errors.length) console.log(`${errors.length} errors reported, the first: ${errors[0]}`);
  if (profiling) {
    [['sender', 0], ['receiver', 1]].forEach(([side, i]) => {
      const perFile = Object.entries(calls[i]).map(([name, n]) => `${name} ${(n / count).toFixed(2)}`).join(', ');
      console.log(`\n${side}: host commands per file: ${perFile || 'none'}`);
      const { used, total } = cpuBetween(cpuBefore[i], cpuAfter[i]);
      console.log(`${side}: CPU seconds: ${Object.entries(used).map(([role, s]) => `${role} ${s.toFixed(2)}`).join(', ')} (total ${total.toFixed(2)} in ${seconds.toFixed(2)} s)`);
      console.log(`${side}: the page's busiest functions (self time):\n${summaries[i]}`);
    });
  }
} finally {
  await desk.stop();
  await laptop.stop();
  await server.stop();
  for (const folder of [desk.home, laptop.home, scratch]) rmSync(folder, { recursive: true, force: true });
}
