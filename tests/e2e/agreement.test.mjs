// Two real installations whose folders must agree whatever happened while one was closed: files
// added, edited or deleted while a program was stopped reach the partner once both run again, the
// same file edited on both sides keeps both versions on both computers under the same two names,
// and an edit beats a deletion made on the other side. Each case ends with equal folders.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { sleep, waitFor } from './harness.mjs';
import { mirroredFolders, pair, setDeviceSettings, startPairedPeers, startPeer, stopPairedPeers } from './peers.mjs';

/** The web view writes its storage within a second of a change; a program stopped sooner may forget its pairing. */
const STORAGE_SETTLES_MS = 2000;
const AGREE_MS = 40000;

let peers;
let onDesk;
let onLaptop;

before(async () => {
  peers = await startPairedPeers({ prefix: 'agree-' });
  [onDesk, onLaptop] = await mirroredFolders(peers.desk, peers.laptop);
  await sleep(STORAGE_SETTLES_MS);
});

after(async () => {
  await peers.tablet?.stop();
  if (peers.tablet && process.env.TARVO_E2E_KEEP !== '1') rmSync(peers.tablet.home, { recursive: true, force: true });
  await stopPairedPeers([peers]);
});

/** Every visible file below `folder` with the SHA-256 of its bytes, by relative path. */
function contentOf(folder) {
  const files = {};
  const walk = (at) => {
    for (const entry of readdirSync(at, { withFileTypes: true })) {
      if (entry.name.startsWith('.')) continue;
      const path = join(at, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (entry.isFile()) files[relative(folder, path)] = createHash('sha256').update(readFileSync(path)).digest('hex');
    }
  };
  if (existsSync(folder)) walk(folder);
  return files;
}

/** The texts kept in a folder's ".versions", at any depth. */
function versionsOf(folder) {
  const kept = [];
  const walk = (at) => {
    if (!existsSync(at)) return;
    for (const entry of readdirSync(at, { withFileTypes: true })) {
      const path = join(at, entry.name);
      if (entry.isDirectory()) walk(path);
      else kept.push(readFileSync(path, 'utf8'));
    }
  };
  walk(join(folder, '.versions'));
  return kept;
}

/** Waits until the folders hold the same files with the same bytes, and `check` holds of them. */
async function agreedIn(folders, check, what) {
  let last;
  await waitFor(() => {
    last = folders.map(contentOf);
    return last.every((files) => JSON.stringify(files) === JSON.stringify(last[0])) && check(last[0]);
  }, { timeout: AGREE_MS, interval: 250, what }).catch((error) => {
    throw new Error(`${error.message}\n${last?.map((files, i) => `${folders[i]}: ${JSON.stringify(files)}`).join('\n')}`);
  });
  return last[0];
}

const agreed = (check = () => true, what = 'the folders agree') => agreedIn([onDesk, onLaptop], check, what);

/** Stops one installation, runs `whileAway`, and starts it again with the same home. */
async function whileClosed(side, whileAway) {
  const old = peers[side];
  await old.stop();
  await whileAway();
  peers[side] = await startPeer({ name: old.name, server: peers.server, group: peers.group, home: old.home });
}

const conflictName = /^(.+) \(conflict \d{4}-\d{2}-\d{2} \d{6} .+\)(\.[^.]+)?$/;

const text = (path) => readFileSync(path, 'utf8');
/** Written with a time of its own, so that an edit within the same second is still a change. */
function write(path, content, secondsAgo = 0) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, content);
  const at = new Date(Date.now() - secondsAgo * 1000);
  utimesSync(path, at, at);
}

describe('folders that agree after time apart', () => {
  test('files added and edited while the program was closed arrive once it runs', async () => {
    write(join(onDesk, 'kept.txt'), 'first words', 60);
    await agreed((files) => 'kept.txt' in files, 'kept.txt on both');
    await whileClosed('desk', () => {
      write(join(onDesk, 'kept.txt'), 'second words, written while closed', 30);
      write(join(onDesk, 'new while closed.txt'), 'born offline', 30);
    });
    await agreed((files) => 'new while closed.txt' in files && text(join(onLaptop, 'kept.txt')).startsWith('second'), 'the offline changes on laptop');
  });

  test('a file deleted while the partner was closed goes on the partner, into its ".versions"', async () => {
    write(join(onDesk, 'doomed.txt'), 'short life', 60);
    await agreed((files) => 'doomed.txt' in files, 'doomed.txt on both');
    await whileClosed('laptop', () => rmSync(join(onDesk, 'doomed.txt')));
    await agreed((files) => !('doomed.txt' in files), 'doomed.txt gone from both');
    assert.ok(versionsOf(onLaptop).includes('short life'), 'the laptop keeps the deleted copy in .versions');
  });

  test('the same file edited on both while apart ends with both versions on both, under the same names', async () => {
    write(join(onDesk, 'plan.txt'), 'the plan', 120);
    await agreed((files) => 'plan.txt' in files, 'plan.txt on both');
    await whileClosed('laptop', () => {
      write(join(onDesk, 'plan.txt'), 'the desk plan', 60);
      write(join(onLaptop, 'plan.txt'), 'the laptop plan', 30);
    });
    const files = await agreed((all) => Object.keys(all).filter((name) => name.startsWith('plan')).length === 2, 'both plans on both');
    const names = Object.keys(files).filter((name) => name.startsWith('plan')).sort();
    // The later edit keeps the name; the other is the conflict copy, named after its computer.
    assert.equal(text(join(onDesk, 'plan.txt')), 'the laptop plan');
    assert.match(names[0], conflictName);
    assert.ok(names[0].startsWith('plan (conflict '));
    assert.equal(text(join(onDesk, names[0])), 'the desk plan');
  });

  test('an edit beats a deletion made on the other side while apart', async () => {
    write(join(onDesk, 'survivor.txt'), 'draft', 120);
    await agreed((files) => 'survivor.txt' in files, 'survivor.txt on both');
    await whileClosed('laptop', () => {
      rmSync(join(onDesk, 'survivor.txt'));
      write(join(onLaptop, 'survivor.txt'), 'edited draft', 30);
    });
    await agreed((files) => 'survivor.txt' in files && text(join(onDesk, 'survivor.txt')) === 'edited draft', 'the edit on both');
  });

  test('a folder renamed while the partner was closed arrives as moves, not as new files', async () => {
    for (const name of ['one.jpg', 'two.jpg', 'three.jpg']) write(join(onDesk, 'album', name), `picture ${name}`, 60);
    await agreed((files) => 'album/three.jpg' in files, 'the album on both');
    await whileClosed('laptop', () => renameSync(join(onDesk, 'album'), join(onDesk, 'photos')));
    await agreed((files) => 'photos/three.jpg' in files && !('album/one.jpg' in files), 'the renamed album on both');
    for (const name of ['one.jpg', 'two.jpg', 'three.jpg']) {
      assert.ok(peers.laptop.console.some((line) => line.startsWith(`Moved "album/${name}" to "photos/${name}"`)), `${name} moved on the laptop`);
    }
  });

  test('a deletion notice never removes a copy edited since the last exchange', async () => {
    write(join(onDesk, 'notes.txt'), 'notes', 120);
    await agreed((files) => 'notes.txt' in files, 'notes.txt on both');
    // The laptop edits while the desk is closed; the desk deletes while it is closed too, so
    // that neither has seen the other's change when they meet.
    await whileClosed('desk', async () => {
      write(join(onLaptop, 'notes.txt'), 'notes, longer now', 30);
      await sleep(4000);
      rmSync(join(onDesk, 'notes.txt'));
    });
    await agreed((files) => 'notes.txt' in files && text(join(onDesk, 'notes.txt')) === 'notes, longer now', 'the edited notes on both');
    assert.ok(statSync(join(onLaptop, 'notes.txt')).size > 0);
  });
});

describe('the shared group of three, after time apart', () => {
  const groupOf = (side) => join(peers[side].syncRoot, 'SharedGroup');
  const all = (check, what) => agreedIn(['desk', 'laptop', 'tablet'].map(groupOf), check, what);

  before(async () => {
    peers.tablet = await startPeer({ name: 'agree-tablet', server: peers.server, group: peers.group });
    await pair(peers.desk, peers.tablet);
    await pair(peers.laptop, peers.tablet);
    const sides = ['desk', 'laptop', 'tablet'];
    for (const side of sides) {
      for (const other of sides) {
        if (other !== side) await setDeviceSettings(peers[side], peers[other].details.hardwareId, { includeInSharedGroup: true });
      }
    }
    await sleep(STORAGE_SETTLES_MS);
  });

  test('a file reaches every member, and changes made while one was closed reach it once it runs', async () => {
    write(join(groupOf('desk'), 'agenda.txt'), 'for all of us', 60);
    await all((files) => 'agenda.txt' in files, 'agenda.txt with every member');
    await whileClosed('tablet', () => {
      rmSync(join(groupOf('desk'), 'agenda.txt'));
      write(join(groupOf('laptop'), 'minutes.txt'), 'written while the tablet slept', 30);
    });
    await all((files) => 'minutes.txt' in files && !('agenda.txt' in files), 'the changes with every member');
    assert.ok(versionsOf(groupOf('tablet')).includes('for all of us'), 'the tablet keeps the deleted agenda');
  });

  test('two members editing the same file while apart: both versions with every member', async () => {
    write(join(groupOf('laptop'), 'budget.txt'), 'the budget', 120);
    await all((files) => 'budget.txt' in files, 'budget.txt with every member');
    await whileClosed('tablet', () => {
      write(join(groupOf('laptop'), 'budget.txt'), 'the laptop budget', 60);
      write(join(groupOf('tablet'), 'budget.txt'), 'the tablet budget', 30);
    });
    const files = await all((found) => Object.keys(found).filter((name) => name.startsWith('budget')).length === 2, 'both budgets with every member');
    assert.equal(text(join(groupOf('desk'), 'budget.txt')), 'the tablet budget');
    const copy = Object.keys(files).find((name) => conflictName.test(name));
    assert.ok(copy, 'a conflict copy');
    assert.equal(text(join(groupOf('desk'), copy)), 'the laptop budget');
  });
});
