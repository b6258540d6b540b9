// Folders at rest: a folder pair that holds many files, once both sides agree, and how soon one
// change reaches the partner. Two installations ("desk" and "laptop") start with the same tree
// already in the folders they keep for each other (files in 1,000 folders three levels deep,
// copied with their times), so that the first agreement needs nothing but an exchange of
// indexes. It times that first agreement until both are done with it, and counts what each side
// sent on its data channels, by message type (files sent anyway show there); then,
// over a quiet span, the CPU of each installation's whole process tree and its proportional
// memory (PSS); then a new file, an edit in place of the same size, and a deletion, each made
// on the desk three folders deep and timed until the laptop's disk shows it, for a few rounds
// (where a change falls in the program's 3 s refresh cycle moves a single time a lot).
// References, measured in the same run: a nearly empty pair (a few files in the same places) started
// the same way, with the same changes made in it; and `inotifywait` watching the desk's tree.
// Goals: each loaded installation at most 1.2 x the nearly empty one's PSS and at most 1 % of a
// core at rest; each change on the partner's disk within 1 s.
// Usage: scripts/isolated.sh node bench/rest/run.mjs [files, default 100000] [seconds at rest, default 30] [rounds of changes, default 3]
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, rmSync, statSync, unlinkSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { binDir, makeHome, sleep, syncRoot, waitFor } from '../../tests/e2e/harness.mjs';
import { freshGroup, pair, partnerFolder, startPeer, startServer } from '../../tests/e2e/peers.mjs';
import { cpuBetween, cpuByRole, pssByRole } from '../lib/page-profile.mjs';
import { processTree, treePss } from '../lib/processes.mjs';

const [files = 100000, restSeconds = 30, rounds = 3] = process.argv.slice(2).map(Number);
const FOLDERS = 1000;
const FILE_BYTES = 300;
/** The nearly empty pair holds just what the changes need: a folder for the new files, a file to edit and one to delete each round. */
const REFERENCE_FILES = 2 + rounds;
const GOAL_MEMORY = 1.2;
const GOAL_PERCENT = 1;
const GOAL_MS = 1000;
const POLL_MS = 10;
const ARRIVAL_TIMEOUT_MS = 60000;
/** Longer than two of the program's refreshes (every 3 s): agreement that lasts this long is taken as settled. */
const SETTLED_MS = 7000;
const MiB = 1024 * 1024;
const mib = (bytes) => `${(bytes / MiB).toFixed(2)} MiB`;

const cleanups = [];
/** Kept for a look with TARVO_E2E_KEEP=1, as the end-to-end tests keep theirs. */
const removeFolder = (folder) => process.env.TARVO_E2E_KEEP === '1' ? console.log(`kept ${folder}`) : rmSync(folder, { recursive: true, force: true });
const width = Math.max(5, String(files - 1).length);

/** Where file `k` lies: `d00/d0/d000/f00000.txt`, the folders spread over ten, ten and ten. */
function pathOf(k) {
  const folder = k % FOLDERS;
  return join(`d${String(Math.floor(folder / 100)).padStart(2, '0')}`, `d${Math.floor(folder / 10) % 10}`,
    `d${String(folder).padStart(3, '0')}`, `f${String(k).padStart(width, '0')}.txt`);
}

/** FILE_BYTES of text of its own for each `k`. */
function contentOf(k) {
  const hash = createHash('sha256').update(`file ${k}`).digest('hex');
  return Buffer.from(`file ${k}\n${hash.repeat(Math.ceil(FILE_BYTES / hash.length))}`.slice(0, FILE_BYTES));
}

/** Files 0 to count - 1 below `folder`, written a minute ago (nothing is taken for a file still being written). */
function writeTree(folder, count) {
  const made = new Set();
  for (let k = 0; k < count; k++) {
    const path = join(folder, pathOf(k));
    if (!made.has(dirname(path))) {
      mkdirSync(dirname(path), { recursive: true });
      made.add(dirname(path));
    }
    writeFileSync(path, contentOf(k));
  }
  // The times are set once the tree is whole: writing a file changes its folder's time too.
  execFileSync('find', [folder, '-exec', 'touch', '-h', '-d', `@${Math.floor(Date.now() / 1000) - 60}`, '{}', '+']);
}

/** The name the program gives the folder of a partner started by the harness as `name` (after its computer name). */
const folderNameFor = (name) => `PC-${name.toUpperCase()}`.replace(/[^A-Za-z0-9_]/g, '-');

const hideWindow = (instance) => instance.evaluate(() => window.__tarvoDebug.connectHost().then((host) => host.hideWindow()));

/**
 * A pair whose folders for each other hold the same `count` files before either program starts,
 * paired through `server`. `pairingAt`: when the pairing request went out (performance.now()):
 * the folders may agree before the pairing is confirmed on both sides; `pairedIn`: the seconds
 * until both held each other's key; `sendsAtPairing`: what each had sent on its channels before.
 */
async function startFilledPair(server, prefix, count) {
  const names = [`${prefix}desk`, `${prefix}laptop`];
  const homes = names.map((name) => makeHome(name));
  cleanups.push(() => homes.forEach(removeFolder));
  const onDesk = join(syncRoot(homes[0]), folderNameFor(names[1]));
  const onLaptop = join(syncRoot(homes[1]), folderNameFor(names[0]));
  writeTree(onDesk, count);
  mkdirSync(dirname(onLaptop), { recursive: true });
  execFileSync('cp', ['-a', onDesk, onLaptop]);

  const group = freshGroup();
  const started = [];
  cleanups.push(() => Promise.all(started.map((instance) => instance.stop())));
  for (const [i, name] of names.entries()) {
    started.push(await startPeer({ name, server, group, home: homes[i] }));
    await hideWindow(started[i]);
  }
  const [desk, laptop] = started;
  await Promise.all(started.map(countChannelSends));
  const sendsAtPairing = await Promise.all(started.map(channelSends));
  const pairingAt = performance.now();
  await pair(desk, laptop);
  const pairedIn = (performance.now() - pairingAt) / 1000;
  for (const [instance, other, folder] of [[desk, laptop, onDesk], [laptop, desk, onLaptop]]) {
    const actual = await partnerFolder(instance, other.details.hardwareId);
    if (actual !== folder) throw new Error(`${instance.name} keeps ${other.name}'s files in ${actual}, not in ${folder} where the tree was made`);
  }
  return { desk, laptop, onDesk, onLaptop, count, pairingAt, pairedIn, sendsAtPairing };
}

/** How the index of `instance` stands for its folder pair with `partner`, and whether it still sees needs. */
function shareState(instance, partner, withNeeds) {
  return instance.evaluate(async (key, needs) => {
    const { engine, invokeRaw } = window.__tarvoDebug;
    const folder = engine.getDeviceFolderOrPath(key);
    const share = `pair:${key}:${folder}`;
    const state = await invokeRaw('index_state', { share, partner: key });
    const open = needs ? await invokeRaw('index_needs', { share, partner: key, deviceFolder: folder, after: '', limit: 1 }) : null;
    return { ...state, needs: open ? open.length : undefined };
  }, partner.details.hardwareId, withNeeds);
}

/**
 * Counts what the page sends on its data channels from now on: bytes, messages and messages by
 * type. Connections come and go (each with its own statistics, gone once it closes), so the
 * count is taken where the page hands a message to a channel.
 */
function countChannelSends(instance) {
  return instance.evaluate(() => {
    const counts = (window.__benchChannel = { messages: 0, byType: {} });
    const send = RTCDataChannel.prototype.send;
    RTCDataChannel.prototype.send = function countedSend(data) {
      // A text's length is its size in bytes: the frames of this tree's paths are ASCII.
      const text = typeof data === 'string';
      counts.messages += 1;
      const type = text ? /"type":"([^"]+)"/.exec(data.slice(0, 48))?.[1] ?? 'text' : 'binary';
      const kind = (counts.byType[type] ??= { messages: 0, bytes: 0 });
      kind.messages += 1;
      kind.bytes += text ? data.length : data.byteLength ?? data.size ?? 0;
      return send.call(this, data);
    };
  });
}

const channelSends = (instance) => instance.evaluate(() => JSON.parse(JSON.stringify(window.__benchChannel)));

/** The sends between two readings of channelSends, by message type, with their sum. */
function sendsBetween(before, after) {
  const byType = {};
  let bytes = 0;
  for (const [type, now] of Object.entries(after.byType)) {
    const then = before.byType[type] ?? { messages: 0, bytes: 0 };
    if (now.messages > then.messages) byType[type] = { messages: now.messages - then.messages, bytes: now.bytes - then.bytes };
    bytes += now.bytes - then.bytes;
  }
  return { bytes, messages: after.messages - before.messages, byType };
}

const sendsText = (sends) => {
  const kinds = Object.entries(sends.byType).sort((a, b) => b[1].bytes - a[1].bytes)
    .map(([type, { messages, bytes }]) => `${type} ${messages} (${mib(bytes)})`);
  return `${mib(sends.bytes)} in ${sends.messages} messages${kinds.length ? `: ${kinds.join(', ')}` : ''}`;
};

/** Bytes written to the installation's log so far: a program at rest writes none. */
const logBytes = (instance) => statSync(instance.logFile).size;

/**
 * Waits until both sides agree on the folder pair and are done with it: each index holds its
 * scan, the partner has confirmed all of it, each holds all of the other's, neither sees
 * anything to do, and for SETTLED_MS neither writes a log line nor sends anything on its
 * channel (what is offered on a partial view of the partner's index goes on after the indexes
 * agree). Returns the seconds after the pairing request when both had scanned, when each held the other's
 * `count` entries, when the indexes agreed, and when all was quiet, with what each side sent.
 */
async function firstAgreement({ desk, laptop, count, pairingAt, sendsAtPairing }) {
  const seconds = () => (performance.now() - pairingAt) / 1000;
  const timeout = 120000 + count * 40;
  const deadline = Date.now() + timeout;
  let scanned;
  let held;
  let agreed;
  let quietSince;
  let quietAs;
  let state;
  for (;;) {
    const [a, b] = [await shareState(desk, laptop, false), await shareState(laptop, desk, false)];
    const at = seconds();
    scanned ??= a.sequence >= count && b.sequence >= count ? at : undefined;
    held ??= a.remote >= count && b.remote >= count ? at : undefined;
    // The needs are asked only once the counters agree: the question walks the whole index.
    const agree = a.sequence >= count && a.confirmed === a.sequence && b.confirmed === b.sequence
      && a.remote === b.sequence && b.remote === a.sequence
      && [await shareState(desk, laptop, true), await shareState(laptop, desk, true)].every((side) => side.needs === 0);
    state = { desk: a, laptop: b };
    if (!agree) {
      agreed = undefined;
      quietAs = undefined;
    } else {
      agreed ??= at;
      const activity = JSON.stringify([state, logBytes(desk), logBytes(laptop), (await channelSends(desk)).messages, (await channelSends(laptop)).messages]);
      if (activity !== quietAs) [quietAs, quietSince] = [activity, at];
      else if (at - quietSince >= SETTLED_MS / 1000) break;
    }
    if (Date.now() > deadline) break;
    await sleep(500);
  }
  const sends = [sendsBetween(sendsAtPairing[0], await channelSends(desk)), sendsBetween(sendsAtPairing[1], await channelSends(laptop))];
  const settled = quietAs !== undefined && seconds() - quietSince >= SETTLED_MS / 1000;
  return { scanned, held, agreed, quiet: settled ? quietSince : undefined, waited: seconds(), state, sends };
}

const secondsText = (at) => (at === undefined ? 'never' : `${at.toFixed(1)} s`);

function agreementText(result, { count, pairedIn }) {
  const { desk, laptop } = result.state;
  const end = result.quiet === undefined
    ? `NOT SETTLED within ${result.waited.toFixed(0)} s (indexes agreed: ${secondsText(result.agreed)}; last state ${JSON.stringify(result.state)})`
    : `${result.quiet.toFixed(1)} s from the pairing request`;
  return `${end} (the pairing confirmed on both sides after ${pairedIn.toFixed(1)} s, both scanned after ${secondsText(result.scanned)}, each holding the other's ${count} entries after ${secondsText(result.held)},`
    + ` indexes agreed after ${secondsText(result.agreed)}, then nothing more logged or sent for ${SETTLED_MS / 1000} s; sequences ${desk.sequence} and ${laptop.sequence});`
    + ` data channel payload: desk sent ${sendsText(result.sends[0])}, laptop ${sendsText(result.sends[1])}`;
}

// ---- At rest --------------------------------------------------------------------------------

/** inotify-tools is the watcher reference's own tool: installed here when missing, where the user may install packages. */
function ensureInotifywait() {
  const found = () => spawnSync('sh', ['-c', 'command -v inotifywait'], { stdio: 'ignore' }).status === 0;
  if (found()) return true;
  const install = ['apt-get', 'install', '-y', 'inotify-tools'];
  let command;
  if (process.getuid() === 0) {
    // The private network of scripts/isolated.sh reaches no package mirror: the install goes
    // through the network of the shell that started the benchmark.
    command = process.env.TARVO_ISOLATED === '1' ? ['nsenter', `--net=/proc/${process.ppid}/ns/net`, '--', ...install] : install;
  } else if (spawnSync('sudo', ['-n', 'true'], { stdio: 'ignore' }).status === 0) {
    command = ['sudo', '-n', ...install];
  }
  if (command) spawnSync(command[0], command.slice(1), { stdio: 'inherit' });
  if (found()) return true;
  console.log('inotifywait is missing and could not be installed here: install it with `apt-get install -y inotify-tools` (as root) to measure the watcher reference');
  return false;
}

/**
 * inotifywait watching `folder` and its subfolders for the changes a sync program acts on, once
 * its watches are set up. Reads (the program's own scans open every folder) are left out: they
 * would charge the reference with the program's work. `events()` counts what it reported.
 */
async function startWatcher(folder) {
  const proc = spawn('inotifywait', ['-m', '-r', '-q', '-e', 'modify,attrib,close_write,move,create,delete', folder], { stdio: ['ignore', 'pipe', 'pipe'] });
  cleanups.push(() => proc.exitCode === null && proc.signalCode === null && proc.kill());
  let events = 0;
  let errors = '';
  proc.stdout.on('data', (data) => { events += data.toString().split('\n').length - 1; });
  proc.stderr.on('data', (data) => { errors += data; });
  // Without -q it would say when the watches are set; quiet, its CPU time stops growing then.
  let before = -1;
  await waitFor(() => {
    if (proc.exitCode !== null) throw new Error(`inotifywait exited with ${proc.exitCode}: ${errors}`);
    const now = cpuByRole(proc.pid).inotifywait ?? 0;
    const done = now === before;
    before = now;
    return done;
  }, { timeout: 60000, interval: 500, what: 'inotifywait watching' });
  return { proc, events: () => events, errors: () => errors };
}

const percentOf = (secondsUsed, elapsed) => `${((secondsUsed * 100) / elapsed).toFixed(2)} %`;

/** The CPU of each pid's tree over `seconds`, as a share of one core, with its busy roles. */
async function cpuAtRest(pids, seconds) {
  const before = pids.map((pid) => cpuByRole(pid));
  const started = performance.now();
  await sleep(seconds * 1000);
  const elapsed = (performance.now() - started) / 1000;
  return pids.map((pid, i) => {
    const { used, total } = cpuBetween(before[i], cpuByRole(pid));
    const parts = Object.entries(used).filter(([, s]) => s > 0).map(([role, s]) => `${role} ${percentOf(s, elapsed)}`).join(', ');
    return { percent: (total * 100) / elapsed, text: `${percentOf(total, elapsed)} of a core (${parts || 'nothing'})` };
  });
}

function memory(pid) {
  const byRole = pssByRole(pid);
  const parts = Object.entries(byRole).map(([role, bytes]) => `${role} ${(bytes / MiB).toFixed(1)}`).join(', ');
  const total = treePss(pid);
  return { total, text: `${mib(total)} (${parts})` };
}

/** A ratio; none against a reference that used no tick of the clock (10 ms) in the span. */
const times = (a, b) => (b > 0 ? `${(a / b).toFixed(2)} x` : 'no ratio to');

// ---- One change ------------------------------------------------------------------------------

const read = (path) => {
  try {
    return readFileSync(path);
  } catch {
    return null;
  }
};

/** The changes of round `r`, made in the desk's folder three folders deep and looked for on the laptop's disk, by path below the pair's folders. */
function changesOf(r) {
  const holds = (path, content) => read(path)?.equals(content) ?? false;
  const added = { path: join(dirname(pathOf(0)), `new-${r}.txt`), content: contentOf(files + 1 + r) };
  const edited = { path: pathOf(1), content: contentOf(files + 1 + rounds + r) };
  const deleted = { path: pathOf(2 + r) };
  return [
    { what: 'new file', ...added, make: (folder) => writeFileSync(join(folder, added.path), added.content), seen: (folder) => holds(join(folder, added.path), added.content) },
    { what: 'edit in place, same size', ...edited, make: (folder) => writeFileSync(join(folder, edited.path), edited.content, { flag: 'r+' }), seen: (folder) => holds(join(folder, edited.path), edited.content) },
    { what: 'deletion', ...deleted, make: (folder) => unlinkSync(join(folder, deleted.path)), seen: (folder) => !existsSync(join(folder, deleted.path)) },
  ];
}

/** Makes `change` on the desk and polls the laptop's disk until it shows it: milliseconds, or null when it never did. */
async function timeChange(change, { onDesk, onLaptop }) {
  const started = performance.now();
  change.make(onDesk);
  while (performance.now() - started < ARRIVAL_TIMEOUT_MS) {
    if (change.seen(onLaptop)) return performance.now() - started;
    await sleep(POLL_MS);
  }
  return null;
}

/** The middle time, a change that never arrived counting as the longest; null when that is the middle. */
function median(list) {
  const sorted = [...list].sort((a, b) => (a ?? Infinity) - (b ?? Infinity) || 0);
  return sorted[Math.floor(sorted.length / 2)];
}

const msText = (ms) => (ms === null ? `not within ${ARRIVAL_TIMEOUT_MS / 1000} s` : `${ms.toFixed(0)} ms`);

// ---- The run -------------------------------------------------------------------------------

async function cleanUp() {
  for (const step of cleanups.reverse()) {
    try {
      await step();
    } catch (error) {
      console.error('clean-up:', error.message);
    }
  }
  // Whatever a failed start left running (an installation started but not yet handed back).
  for (const pid of processTree(process.pid).slice(1)) {
    try { process.kill(pid, 'SIGKILL'); } catch { /* gone meanwhile */ }
  }
}

for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => cleanUp().finally(() => process.exit(130)));
}

try {
  const watching = ensureInotifywait();
  const server = await startServer();
  cleanups.push(() => server.stop());

  const cpus = /Cpus_allowed_list:\s+(\S+)/.exec(readFileSync('/proc/self/status', 'utf8'))[1];
  const program = join(binDir, 'tarvo-sync');
  console.log(`${files} files of ${FILE_BYTES} bytes in ${Math.min(files, FOLDERS)} folders three levels deep, the same on both sides; ${restSeconds} s at rest; on CPUs ${cpus};`
    + ` ${program} of ${statSync(program).mtime.toISOString()}`);

  // The reference first, settled before the loaded pair starts, so that it never shares the machine with its own first agreement.
  const reference = await startFilledPair(server, 'rest-ref-', REFERENCE_FILES);
  const referenceAgreement = await firstAgreement(reference);
  console.log(`first agreement of the nearly empty pair (${REFERENCE_FILES} files, reference): ${agreementText(referenceAgreement, reference)}`);

  const writeStarted = performance.now();
  const loaded = await startFilledPair(server, 'rest-', files);
  console.log(`trees written and copied, both installations started in ${((loaded.pairingAt - writeStarted) / 1000).toFixed(1)} s`);
  const loadedAgreement = await firstAgreement(loaded);
  console.log(`first agreement of ${files} files: ${agreementText(loadedAgreement, loaded)}`);
  if (loadedAgreement.quiet !== undefined && referenceAgreement.quiet !== undefined) {
    console.log(`ratio ${times(loadedAgreement.quiet, referenceAgreement.quiet)} the nearly empty pair's first agreement`);
  }

  const watcher = watching ? await startWatcher(loaded.onDesk) : null;
  const installations = [['desk', loaded.desk], ['laptop', loaded.laptop], ['nearly empty desk', reference.desk], ['nearly empty laptop', reference.laptop]];
  const pids = [...installations.map(([, instance]) => instance.proc.pid), ...(watcher ? [watcher.proc.pid] : [])];
  const restSends = await Promise.all(installations.map(([, instance]) => channelSends(instance)));
  const restLogs = installations.map(([, instance]) => logBytes(instance));
  const eventsBefore = watcher?.events() ?? 0;
  await sleep(2000);
  const cpu = await cpuAtRest(pids, restSeconds);
  const sentAtRest = await Promise.all(installations.map(async ([, instance], i) => sendsBetween(restSends[i], await channelSends(instance))));
  const loggedAtRest = installations.map(([, instance], i) => logBytes(instance) - restLogs[i]);
  const memories = pids.map(memory);
  const watcherEvents = (watcher?.events() ?? 0) - eventsBefore;
  watcher?.proc.kill();

  console.log(`\nat rest over ${restSeconds} s, windows hidden (CPU of the whole process tree as a share of one core; memory as PSS, by role):`);
  installations.forEach(([label], i) => console.log(`  ${label}: ${cpu[i].text}; ${memories[i].text}; sent ${sendsText(sentAtRest[i])}, logged ${loggedAtRest[i]} bytes`));
  if (watcher) {
    console.log(`  inotifywait -m -r -q (changes only) over the desk's tree: ${cpu[4].text}; ${memories[4].text}; ${watcherEvents} events in the span`);
  } else {
    console.log('  inotifywait: not measured');
  }
  for (const [side, i] of [['desk', 0], ['laptop', 1]]) {
    const beside = watcher ? `; ${times(memories[i].total, memories[4].total)} inotifywait's memory, CPU ${times(cpu[i].percent, cpu[4].percent)} inotifywait's` : '';
    console.log(`ratio ${side}: memory ${times(memories[i].total, memories[i + 2].total)} the nearly empty ${side}'s (goal <= ${GOAL_MEMORY});`
      + ` CPU ${cpu[i].percent.toFixed(2)} % of a core (goal <= ${GOAL_PERCENT} %), ${times(cpu[i].percent, cpu[i + 2].percent)} the nearly empty ${side}'s${beside}`);
  }

  console.log(`\nchanges made on the desk three folders deep, one at a time, ${rounds} round${rounds === 1 ? '' : 's'}, until the laptop's disk shows them`
    + ` (polled every ${POLL_MS} ms; goal: each within ${GOAL_MS} ms):`);
  const timed = changesOf(0).map(() => ({ loaded: [], reference: [], paths: [] }));
  for (let r = 0; r < rounds; r++) {
    for (const [i, change] of changesOf(r).entries()) {
      timed[i].paths.push(change.path);
      timed[i].loaded.push(await timeChange(change, loaded));
      await sleep(2000);
      timed[i].reference.push(await timeChange(change, reference));
      await sleep(2000);
    }
  }
  for (const [i, { what }] of changesOf(0).entries()) {
    const { loaded: ms, reference: referenceMs, paths } = timed[i];
    const [mine, theirs] = [median(ms), median(referenceMs)];
    const ratio = mine !== null && theirs !== null ? `; ratio of the medians ${times(mine, theirs)} the nearly empty pair's` : '';
    console.log(`  ${what} (${[...new Set(paths)].join(', ')}): ${ms.map(msText).join(', ')} (median ${msText(mine)}) with ${files} files;`
      + ` ${referenceMs.map(msText).join(', ')} (median ${msText(theirs)}) in the nearly empty pair (reference)${ratio}`);
  }
} finally {
  await cleanUp();
}
