// A random workload on both sides of a pair for a few minutes, with the programs killed
// (SIGKILL) and paused (SIGSTOP) at random moments: files created, edited, deleted and renamed,
// and the same file edited on both sides at once. Once things are quiet the two folders must
// hold the same files with the same bytes, and every version a person saved and did not
// overwrite or delete on that computer must still be there somewhere (a file, or a copy kept in
// ".versions").
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { after, before, test } from 'node:test';
import { sleep, waitFor } from './harness.mjs';
import { mirroredFolders, startPairedPeers, startPeer, stopPairedPeers } from './peers.mjs';

const WORKLOAD_MS = Number(process.env.TARVO_CHAOS_MS ?? 150_000);
// A longer pause (20 s: a laptop's lid closed) outlasts the channel's own time-outs.
const PAUSE_MS = Number(process.env.TARVO_CHAOS_PAUSE_MS ?? 0);
const QUIET_AGREE_MS = 150_000;
const STORAGE_SETTLES_MS = 2000;

let peers;
/** The pair's folders: each side's folder of the other. */
const folders = {};

before(async () => {
  peers = await startPairedPeers({ prefix: 'chaos-' });
  [folders.desk, folders.laptop] = await mirroredFolders(peers.desk, peers.laptop);
  await sleep(STORAGE_SETTLES_MS);
});

after(() => stopPairedPeers([peers]));

/** A random generator with a seed, so that a failing run can be told and repeated. */
function randomOf(seed) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

/** Every file below `folder`, by relative path: the visible ones, or those in ".versions". */
function filesIn(folder, { versions = false } = {}) {
  const out = {};
  const walk = (at) => {
    if (!existsSync(at)) return;
    for (const entry of readdirSync(at, { withFileTypes: true })) {
      const path = join(at, entry.name);
      if (!versions && entry.name.startsWith('.')) continue;
      if (entry.isDirectory()) walk(path);
      else if (entry.isFile()) out[relative(folder, path)] = readFileSync(path, 'utf8');
    }
  };
  walk(versions ? join(folder, '.versions') : folder);
  return out;
}

const PATHS = ['a.txt', 'b.txt', 'c.md', 'notes/d.txt', 'notes/e.txt', 'deep/er/f.txt', 'deep/er/g.bin', 'h.txt'];

test('a random workload with kills and pauses ends with equal folders and no saved version lost', async () => {
  const seed = Number(process.env.TARVO_CHAOS_SEED ?? Date.now() % 100000);
  const random = randomOf(seed);
  const pick = (list) => list[Math.floor(random() * list.length)];
  console.log(`chaos seed ${seed}`);
  let counter = 0;
  /** Contents each side wrote and did not overwrite or delete itself since. */
  const surviving = new Set();
  const paused = new Set();
  /** What was done, for the message of a failure: "12.3s laptop write notes/d.txt laptop:38". */
  const history = [];
  const told = (line) => history.push(`${((Date.now() - started) / 1000).toFixed(1)}s ${line}`);
  const idOf = (content) => content.split('\n')[0].split(':').slice(0, 2).join(':');

  /** What a person on `side` does to `path`: the content there now is theirs to discard only if they wrote it. */
  const discard = (side, path) => {
    const at = join(folders[side], path);
    if (!existsSync(at)) return;
    const content = readFileSync(at, 'utf8');
    if (content.startsWith(`${side}:`)) surviving.delete(content);
  };
  const write = (side, path) => {
    discard(side, path);
    const content = `${side}:${++counter}:${Math.floor(random() * 1e9)}\n`.repeat(1 + Math.floor(random() * 40));
    mkdirSync(dirname(join(folders[side], path)), { recursive: true });
    const before = existsSync(join(folders[side], path)) ? idOf(readFileSync(join(folders[side], path), 'utf8')) : '-';
    writeFileSync(join(folders[side], path), content);
    surviving.add(content);
    told(`${side} write ${path} ${idOf(content)} over ${before}`);
  };
  const operations = {
    write,
    remove(side, path) {
      const at = join(folders[side], path);
      if (existsSync(at)) told(`${side} remove ${path} ${idOf(readFileSync(at, 'utf8'))}`);
      discard(side, path);
      rmSync(at, { force: true });
    },
    rename(side, path) {
      const to = pick(PATHS);
      if (to === path || !existsSync(join(folders[side], path))) return write(side, path);
      discard(side, to);
      mkdirSync(dirname(join(folders[side], to)), { recursive: true });
      const at = join(folders[side], to);
      told(`${side} rename ${path} ${idOf(readFileSync(join(folders[side], path), 'utf8'))} to ${to} over ${existsSync(at) ? idOf(readFileSync(at, 'utf8')) : '-'}`);
      renameSync(join(folders[side], path), at);
    },
    both(_side, path) {
      write('desk', path);
      write('laptop', path);
    },
  };
  const kinds = ['write', 'write', 'write', 'remove', 'rename', 'both'];

  const restart = async (side) => {
    const old = peers[side];
    peers[side] = await startPeer({ name: old.name, server: peers.server, group: peers.group, home: old.home });
  };
  const started = Date.now();
  let nextFault = started + 15_000;
  while (Date.now() - started < WORKLOAD_MS) {
    const side = pick(['desk', 'laptop']);
    operations[pick(kinds)](side, pick(PATHS));
    if (Date.now() > nextFault) {
      const victim = pick(['desk', 'laptop']);
      told(`${victim} ${random() < 0.5 ? 'kill' : 'pause'}`);
      if (history[history.length - 1].endsWith('kill')) {
        await peers[victim].kill();
        // A person goes on working while the program is closed.
        for (let i = 0; i < 3; i++) operations.write(victim, pick(PATHS));
        await restart(victim);
      } else {
        peers[victim].proc.kill('SIGSTOP');
        paused.add(victim);
        await sleep(PAUSE_MS || 2000 + random() * 4000);
        peers[victim].proc.kill('SIGCONT');
        paused.delete(victim);
      }
      nextFault = Date.now() + 15_000 + random() * 15_000;
    }
    await sleep(150 + random() * 500);
  }

  assert.equal(paused.size, 0);
  let last;
  await waitFor(() => {
    last = { desk: filesIn(folders.desk), laptop: filesIn(folders.laptop) };
    return JSON.stringify(last.desk) === JSON.stringify(last.laptop);
  }, { timeout: QUIET_AGREE_MS, interval: 500, what: `equal folders (seed ${seed})` }).catch((error) => {
    throw new Error(`${error.message}\ndesk: ${Object.keys(last.desk).sort().join(', ')}\nlaptop: ${Object.keys(last.laptop).sort().join(', ')}`);
  });
  // Quiet a little longer: nothing moves any more.
  await sleep(8000);
  assert.deepEqual(filesIn(folders.laptop), filesIn(folders.desk), `the folders moved again (seed ${seed})`);

  const everywhere = new Set(['desk', 'laptop'].flatMap((side) => [
    ...Object.values(filesIn(folders[side])), ...Object.values(filesIn(folders[side], { versions: true })),
  ]));
  const lost = [...surviving].filter((content) => !everywhere.has(content));
  const story = (content) => {
    const id = idOf(content);
    const paths = new Set(history.filter((line) => line.includes(` ${id} `) || line.endsWith(` ${id}`)).map((line) => line.split(' ')[3]));
    return history.filter((line) => line.includes(` ${id}`) || [...paths].some((path) => line.includes(` ${path} `)) || /kill|pause/.test(line));
  };
  assert.deepEqual(lost.map(idOf), [], `saved versions lost (seed ${seed})\n${lost.map((content) => story(content).join('\n')).join('\n---\n')}`);
});
