// Two real installations paired through a real tarvo-server keep folders with their subfolders
// in step: a tree moved into a partner's folder at once arrives whole and is not sent back, its
// top folder renamed arrives as a rename without a byte sent again, a subfolder deleted with
// deletions mirrored goes on the partner too, a ".tarvoignore" keeps matching files home, a
// folder dropped on a device card arrives whole, and a link to a folder outside the sync root is
// neither followed nor sent.
import assert from 'node:assert/strict';
import { existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { sleep, waitFor } from './harness.mjs';
import { dropOnCard, mirroredFolders, setDeviceSettings, startPairedPeers } from './peers.mjs';

let server;
let desk;
let laptop;
/** Laptop's folder on Desk, Desk's folder on Laptop. */
let onDesk;
let onLaptop;

/** Longer than a refresh period with room to spare: how long a change that must not travel is given. */
const QUIET_MS = 8000;

before(async () => {
  ({ server, desk, laptop } = await startPairedPeers({ prefix: 'trees-' }));
  [onDesk, onLaptop] = await mirroredFolders(desk, laptop);
});

after(async () => {
  await Promise.all([desk?.stop(), laptop?.stop()].filter(Boolean));
  await server?.stop();
  for (const instance of [desk, laptop]) if (instance) rmSync(instance.home, { recursive: true, force: true });
});

/** Every folder ("a/b/") and file ("a/b/c.txt") under `top`, without following links, sorted. */
function treeOf(top) {
  const out = [];
  const walk = (folder) => {
    for (const name of readdirSync(folder)) {
      const path = join(folder, name);
      const info = lstatSync(path);
      if (info.isDirectory()) {
        out.push(`${relative(top, path)}/`);
        walk(path);
      } else {
        out.push(relative(top, path));
      }
    }
  };
  if (existsSync(top)) walk(top);
  return out.sort();
}

const isFileSent = (line) => line.startsWith('File sent successfully: ') || line.startsWith('Sent "') || (line.startsWith('Sent ') && line.includes('over one direct link'));

/** Whether every file of `tree` under `a` has the same bytes under `b`. */
const sameBytes = (tree, a, b) => tree.filter((entry) => !entry.endsWith('/')).every((file) => readFileSync(join(a, file)).equals(readFileSync(join(b, file))));

// Three levels, 500 files, names in several scripts.
const LEVELS = [['Photos', 'صور', '写真', 'Élodie'], ['2024', 'رحلة', '旅行', 'café 🎵'], ['a', 'b']];
const FILE_NAMES = ['notes.txt', 'ملف.md', '京都.jpg', 'résumé.pdf', '🎶 song.mp3'];

/** Writes the tree of 500 files into `top` (outside the sync root), each with its own bytes. */
function writeTree(top) {
  let count = 0;
  for (const first of LEVELS[0]) {
    for (const second of LEVELS[1]) {
      for (const third of LEVELS[2]) {
        const folder = join(top, first, second, third);
        mkdirSync(folder, { recursive: true });
        for (let i = 0; count < 500 && i < 16; i++, count++) {
          const [stem, extension] = FILE_NAMES[i % FILE_NAMES.length].split(/(?=\.[^.]+$)/);
          // Each its own length, as in a real album: a renamed folder's files are told apart by size and time.
          writeFileSync(join(folder, `${stem} ${i}${extension ?? ''}`), `#${String(count).padStart(3, '0')} ${'x'.repeat(count * 3)}`);
        }
      }
    }
  }
  // The rest in the top folder itself, beside its subfolders.
  for (; count < 500; count++) writeFileSync(join(top, `top ${count}.txt`), `top #${count}`);
  return count;
}

describe('folders with their subfolders', () => {
  test('a tree of three levels and 500 files moved in at once arrives identical and is not sent back', async () => {
    const staging = join(desk.home, 'staging', 'Project');
    assert.equal(writeTree(staging), 500);
    const tree = treeOf(staging);
    renameSync(staging, join(onDesk, 'Project'));

    const arrived = join(onLaptop, 'Project');
    await waitFor(() => treeOf(arrived).length === tree.length, { timeout: 120000, interval: 500, what: 'the whole tree on laptop' });
    assert.deepEqual(treeOf(arrived), tree);
    assert.ok(sameBytes(tree, join(onDesk, 'Project'), arrived), 'a file differs');

    await sleep(QUIET_MS);
    assert.deepEqual(treeOf(join(onDesk, 'Project')), tree, 'desk got numbered copies back');
    assert.ok(!laptop.console.some((line) => line.startsWith('Auto-sync: "Project/') && line.includes('is new or changed')), 'laptop sent files back');
  });

  test('the top folder renamed arrives as a rename: no file\'s bytes are sent again', async () => {
    const tree = treeOf(join(onDesk, 'Project'));
    const sentBefore = desk.console.filter(isFileSent).length;
    renameSync(join(onDesk, 'Project'), join(onDesk, 'Renamed'));
    await waitFor(() => !existsSync(join(onLaptop, 'Project')) && treeOf(join(onLaptop, 'Renamed')).length === tree.length,
      { timeout: 120000, interval: 500, what: 'the renamed tree on laptop' });
    assert.deepEqual(treeOf(join(onLaptop, 'Renamed')), tree);
    assert.ok(sameBytes(tree, join(onDesk, 'Renamed'), join(onLaptop, 'Renamed')), 'a file differs');
    assert.equal(desk.console.filter(isFileSent).length, sentBefore, 'files were sent again');
    await sleep(QUIET_MS);
    assert.deepEqual(treeOf(join(onDesk, 'Renamed')), tree, 'desk got files back');
  });

  test('a subfolder deleted with deletions mirrored goes on the partner, emptied folders and all', async () => {
    await setDeviceSettings(desk, laptop.details.hardwareId, { syncDelete: true });
    rmSync(join(onDesk, 'Renamed', 'صور'), { recursive: true });
    await waitFor(() => !existsSync(join(onLaptop, 'Renamed', 'صور')), { timeout: 60000, interval: 500, what: 'the subfolder gone on laptop' });
    assert.deepEqual(treeOf(join(onLaptop, 'Renamed')), treeOf(join(onDesk, 'Renamed')));
    await setDeviceSettings(desk, laptop.details.hardwareId, {});
  });

  test('a .tarvoignore keeps matching files home on both sides, and itself syncs', async () => {
    writeFileSync(join(onDesk, '.tarvoignore'), '# drafts stay here\n*.draft\ncache/\n');
    await waitFor(() => existsSync(join(onLaptop, '.tarvoignore')), { what: '.tarvoignore on laptop' });
    await sleep(4000);
    mkdirSync(join(onDesk, 'notes', 'cache'), { recursive: true });
    writeFileSync(join(onDesk, 'notes', 'plan.draft'), 'not yet');
    writeFileSync(join(onDesk, 'notes', 'cache', 'x.bin'), 'cached');
    writeFileSync(join(onDesk, 'notes', 'plan.txt'), 'ready');
    await waitFor(() => existsSync(join(onLaptop, 'notes', 'plan.txt')), { what: 'plan.txt on laptop' });
    await sleep(QUIET_MS);
    assert.deepEqual(treeOf(join(onLaptop, 'notes')), ['plan.txt']);
  });

  test('a folder dropped on the partner\'s card arrives whole', async () => {
    const album = join(desk.home, 'Album 2024');
    for (const [path, content] of [['a.jpg', 'one'], ['رحلة/b.jpg', 'two'], ['رحلة/京都/c.jpg', 'three']]) {
      mkdirSync(join(album, path, '..'), { recursive: true });
      writeFileSync(join(album, path), content);
    }
    await dropOnCard(desk, laptop.details.hardwareId, [album]);
    await waitFor(() => treeOf(join(onLaptop, 'Album 2024')).length === 5, { timeout: 30000, what: 'the album on laptop' });
    assert.deepEqual(treeOf(join(onLaptop, 'Album 2024')), treeOf(album));
    assert.ok(sameBytes(treeOf(album), album, join(onLaptop, 'Album 2024')), 'a file differs');
  });

  test('a link to a folder outside the sync root is neither followed nor sent', async () => {
    const outside = join(desk.home, 'private');
    mkdirSync(outside, { recursive: true });
    writeFileSync(join(outside, 'secret.txt'), 'not for the partner');
    symlinkSync(outside, join(onDesk, 'linked'));
    writeFileSync(join(onDesk, 'after-link.txt'), 'a file after the link');
    await waitFor(() => existsSync(join(onLaptop, 'after-link.txt')), { what: 'after-link.txt on laptop' });
    await sleep(QUIET_MS);
    assert.ok(!existsSync(join(onLaptop, 'linked')), 'the link or its folder was sent');
    assert.ok(!desk.console.some((line) => line.includes('secret.txt')), 'desk looked into the link');
  });
});
