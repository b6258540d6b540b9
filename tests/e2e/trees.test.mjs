// Two real installations paired through a real tarvo-server keep folders with their subfolders
// in step: a tree moved into a partner's folder at once arrives whole and is not sent back, its
// top folder renamed arrives as a rename without a byte sent again, a subfolder deleted with
// deletions mirrored goes on the partner too, a ".tarvoignore" keeps matching files home, a
// folder dropped on a device card or picked in the folder chooser arrives whole (for the group
// too, counted on the member's card), a change two levels down is noticed at once, a link to a
// folder outside the sync root is neither followed nor sent, and the group folder view opens
// subfolders and goes back up.
import assert from 'node:assert/strict';
import { existsSync, lstatSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join, relative } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { sleep, waitFor } from './harness.mjs';
import { click, openTab, screenshot, setLook } from './app-helpers.mjs';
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
  if (process.env.TARVO_E2E_KEEP === '1') return;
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

  test('a file written two levels down in a new folder is noticed at once, not at the next periodic refresh', async () => {
    // The host's watcher signal, which only a change on disk gives (the periodic refresh is a timer of the page).
    await desk.evaluate(async () => {
      window.__folderChanges = [];
      const host = await window.__tarvoDebug.connectHost();
      host.foldersChanged.connect(() => window.__folderChanges.push(Date.now()));
    });
    const deep = join(onDesk, 'deep', 'رحلة', '京都');
    mkdirSync(deep, { recursive: true });
    await sleep(1000);
    await desk.evaluate(() => { window.__folderChanges = []; });
    writeFileSync(join(deep, 'late.txt'), 'written deep down');
    await waitFor(() => desk.evaluate(() => window.__folderChanges.length > 0), { timeout: 1500, interval: 50, what: 'the watcher\'s signal' });
    await waitFor(() => existsSync(join(onLaptop, 'deep', 'رحلة', '京都', 'late.txt')), { timeout: 30000, what: 'late.txt on laptop' });
    assert.equal(readFileSync(join(onLaptop, 'deep', 'رحلة', '京都', 'late.txt'), 'utf8'), 'written deep down');
  });

  // The system's folder dialog cannot be driven from a test: the folder goes through the call the
  // chooser makes with the path the user picked.
  test('a folder picked in the folder chooser arrives whole', async () => {
    const picked = join(desk.home, 'Picked 📁');
    for (const [path, content] of [['one.txt', '1'], ['سفر/two.txt', '22'], ['سفر/東京/three.txt', '333']]) {
      mkdirSync(join(picked, path, '..'), { recursive: true });
      writeFileSync(join(picked, path), content);
    }
    await desk.page.waitForSelector(`.device-card[data-device-id="${laptop.details.hardwareId}"] [data-action="send-folder"]`, { timeout: 20000 });
    await desk.page.hover(`.device-card[data-device-id="${laptop.details.hardwareId}"]`);
    await screenshot(desk, 'device-card-send-folder');
    await desk.evaluate((key, path) => window.__tarvoDebug.sendChosenFolder(key, path), laptop.details.hardwareId, picked);
    await waitFor(() => treeOf(join(onLaptop, 'Picked 📁')).length === 5, { timeout: 30000, what: 'the picked folder on laptop' });
    assert.deepEqual(treeOf(join(onLaptop, 'Picked 📁')), treeOf(picked));
    assert.ok(sameBytes(treeOf(picked), picked, join(onLaptop, 'Picked 📁')), 'a file differs');
  });

  test('a folder picked for the group arrives whole in the member\'s group folder, counted on its card', async (t) => {
    const picked = join(desk.home, 'Group pick');
    // 12 MiB held to 4 MiB/s: three seconds, which the card, drawn about once a second, shows.
    const files = Array.from({ length: 24 }, (_, i) => [['', 'فصل/', 'فصل/三/'][i % 3] + `part ${i}.bin`, Buffer.alloc(512 * 1024, i)]);
    for (const [path, content] of files) {
      mkdirSync(join(picked, path, '..'), { recursive: true });
      writeFileSync(join(picked, path), content);
    }
    const setUpload = (upload) => desk.evaluate((kib) => window.__tarvoDebug.engine.setSpeedLimits({ upload: kib, download: 0 }), upload);
    // Both sides take the other into the group, as each user would in the device's settings.
    const recordOn = (instance, key) => instance.evaluate((k) => JSON.parse(localStorage.getItem('sync_device_settings') || '{}')[k] ?? {}, key);
    const settings = [[desk, laptop.details.hardwareId], [laptop, desk.details.hardwareId]];
    const before = await Promise.all(settings.map(([instance, key]) => recordOn(instance, key)));
    const inGroup = join(laptop.syncRoot, 'SharedGroup', 'Group pick');
    // Out of the group again, and out of both group folders, which the group view's test reads.
    t.after(async () => {
      for (const [index, [instance, key]] of settings.entries()) await setDeviceSettings(instance, key, before[index]);
      await setUpload(0);
      for (const folder of [inGroup, join(desk.syncRoot, 'SharedGroup', 'Group pick')]) rmSync(folder, { recursive: true, force: true });
    });
    for (const [index, [instance, key]] of settings.entries()) await setDeviceSettings(instance, key, { ...before[index], includeInSharedGroup: true });
    await setUpload(4096);
    // Every count the card shows, from the first to the last.
    await desk.evaluate(() => {
      const seen = (window.__folderCounts = []);
      new MutationObserver(() => {
        const count = document.querySelector('[data-folder-progress]')?.getAttribute('data-folder-progress');
        if (count && seen.at(-1) !== count) seen.push(count);
      }).observe(document.body, { subtree: true, childList: true, attributes: true });
    });
    await desk.evaluate((path) => window.__tarvoDebug.sendChosenFolder('SHARED_GROUP', path), picked);
    await waitFor(() => treeOf(inGroup).length === files.length + 2, { timeout: 60000, what: 'the picked folder in laptop\'s group folder' });
    assert.deepEqual(treeOf(inGroup), treeOf(picked));
    assert.ok(sameBytes(treeOf(picked), picked, inGroup), 'a file differs');
    await waitFor(() => desk.evaluate(() => document.querySelector('[data-folder-progress]') === null), { what: 'the count gone from the card' });
    const counts = await desk.evaluate(() => window.__folderCounts);
    assert.ok(counts.length > 0 && counts.every((count) => count.endsWith(`/${files.length}`)), `the card counted ${counts.join(', ')}`);
  });

  test('the group folder view opens a subfolder, goes up, and its path bar leads back', async () => {
    // A group with a member: files in the group folder go to laptop, and no alert says there is none.
    // Both sides take the other into the group, as each user would in the device's settings.
    const recordOn = (instance, key) => instance.evaluate((k) => JSON.parse(localStorage.getItem('sync_device_settings') || '{}')[k] ?? {}, key);
    const settings = [[desk, laptop.details.hardwareId], [laptop, desk.details.hardwareId]];
    const before = await Promise.all(settings.map(([instance, key]) => recordOn(instance, key)));
    for (const [index, [instance, key]] of settings.entries()) await setDeviceSettings(instance, key, { ...before[index], includeInSharedGroup: true });
    const group = join(desk.syncRoot, 'SharedGroup');
    for (const path of ['top.txt', 'Album/cover.png', 'Album/رحلة/شاطئ.jpg', 'Album/رحلة/京都 🎌/寺.jpg', 'Music/song.mp3']) {
      mkdirSync(join(group, path, '..'), { recursive: true });
      writeFileSync(join(group, path), path);
    }
    const shown = () => desk.evaluate(() => ({
      at: document.querySelector('[data-path-bar]')?.getAttribute('data-path-bar'),
      folders: [...document.querySelectorAll('[data-folder]')].map((row) => row.getAttribute('data-folder')),
      files: [...document.querySelectorAll('.file-card[data-file]')].map((card) => card.innerText.split('\n')[0]),
    }));
    const at = (folder) => desk.page.waitForSelector(`[data-path-bar="${folder}"]`, { timeout: 15000 });
    await desk.evaluate(() => window.__tarvoDebug.refresh());
    await openTab(desk, 'shared');
    await desk.page.waitForSelector('[data-folder="Album"]', { timeout: 15000 });
    assert.deepEqual(await shown(), { at: '', folders: ['Album', 'Music'], files: ['top.txt'] });

    await click(desk, '[data-folder="Album"]');
    await at('Album');
    assert.deepEqual(await shown(), { at: 'Album', folders: ['Album/رحلة'], files: ['cover.png'] });
    await click(desk, '[data-folder="Album/رحلة"]');
    await at('Album/رحلة');
    assert.deepEqual(await shown(), { at: 'Album/رحلة', folders: ['Album/رحلة/京都 🎌'], files: ['شاطئ.jpg'] });
    await screenshot(desk, 'group-folder-subfolder-light-en');

    await click(desk, '[data-action="folder-up"]');
    await at('Album');
    await click(desk, '[data-folder="Album/رحلة"]');
    await click(desk, '[data-folder="Album/رحلة/京都 🎌"]');
    await at('Album/رحلة/京都 🎌');
    await click(desk, '[data-path-step="Album"]');
    await at('Album');
    await click(desk, '[data-path-step=""]');
    await at('');

    await setLook(desk, { theme: 'dark', lang: 'ar' });
    await openTab(desk, 'shared');
    await click(desk, '[data-folder="Album"]');
    await click(desk, '[data-folder="Album/رحلة"]');
    await at('Album/رحلة');
    assert.equal(await desk.evaluate(() => getComputedStyle(document.querySelector('.path-bar')).direction), 'rtl');
    await screenshot(desk, 'group-folder-subfolder-dark-ar');
    await setLook(desk, { theme: 'light', lang: 'en' });
    await setDeviceSettings(desk, laptop.details.hardwareId, {});
  });
});
