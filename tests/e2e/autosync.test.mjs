// Two (for the shared group, three) real installations paired through a real tarvo-server:
// files that appear in a partner's folder are sent by the refresh, deletions follow, the
// shared group reaches its members only, retention deletes old files on both sides, and a
// native drop on a device card sends the files in the order of the drop.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readdirSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { sleep, waitFor } from './harness.mjs';
import { dropOnCard, mirroredFolders, pair, setDeviceSettings, startPairedPeers, startPeer } from './peers.mjs';

let server;
let desk;
let laptop;
let tablet;
let group;
/** Laptop's folder on Desk, Desk's folder on Laptop. */
let onDesk;
let onLaptop;

/** Longer than a refresh period with room to spare: how long a change that must not travel is given. */
const QUIET_MS = 8000;

before(async () => {
  ({ server, group, desk, laptop } = await startPairedPeers());
  [onDesk, onLaptop] = await mirroredFolders(desk, laptop);
});

after(async () => {
  await Promise.all([desk?.stop(), laptop?.stop(), tablet?.stop()].filter(Boolean));
  await server?.stop();
  for (const instance of [desk, laptop, tablet]) if (instance) rmSync(instance.home, { recursive: true, force: true });
});

const arrive = (path, what) => waitFor(() => existsSync(path), { timeout: 20000, what });
const vanish = (path, what) => waitFor(() => !existsSync(path), { timeout: 20000, what });
const namesIn = (folder) => (existsSync(folder) ? readdirSync(folder).sort() : []);

describe('the folder scanner', () => {
  test('a file copied into the partner\'s folder arrives and is not sent back', async () => {
    const source = join(desk.home, 'outside.txt');
    writeFileSync(source, 'from the desk');
    copyFileSync(source, join(onDesk, 'copied.txt'));
    await arrive(join(onLaptop, 'copied.txt'), 'copied.txt on laptop');
    await sleep(QUIET_MS);
    assert.deepEqual(namesIn(onDesk).filter((n) => n.startsWith('copied')), ['copied.txt']);
    assert.deepEqual(namesIn(onLaptop).filter((n) => n.startsWith('copied')), ['copied.txt']);
    assert.ok(!laptop.console.some((line) => line.startsWith('Auto-sync: "copied.txt" is new or changed')), 'laptop sent it back');
  });

  test('a deletion follows with syncDelete on, and not with it off', async () => {
    for (const [name, syncDelete] of [['mirrored.txt', true], ['kept.txt', false]]) {
      await setDeviceSettings(desk, laptop.details.hardwareId, { syncDelete });
      writeFileSync(join(onDesk, name), name);
      await arrive(join(onLaptop, name), `${name} on laptop`);
      // Sent files count as synchronised once a refresh has seen them.
      await sleep(4000);
      rmSync(join(onDesk, name));
      if (syncDelete) await vanish(join(onLaptop, name), `${name} deleted on laptop`);
      else {
        await sleep(QUIET_MS);
        assert.ok(existsSync(join(onLaptop, name)), `${name} was deleted on laptop`);
      }
    }
    await setDeviceSettings(desk, laptop.details.hardwareId, {});
  });

  test('retention "1m" deletes an old file here only: the partner keeps its copy, and it does not come back', async () => {
    // Dated two minutes back from the start: a later change of its time would be an edit, sent anew.
    const past = new Date(Date.now() - 120_000);
    writeFileSync(join(onDesk, 'expiring.txt'), 'old news');
    utimesSync(join(onDesk, 'expiring.txt'), past, past);
    await arrive(join(onLaptop, 'expiring.txt'), 'expiring.txt on laptop');
    await sleep(4000);
    await setDeviceSettings(desk, laptop.details.hardwareId, { autoDeleteTime: '1m' });
    await vanish(join(onDesk, 'expiring.txt'), 'expiring.txt swept on desk');
    assert.ok(desk.console.some((line) => line.startsWith('Auto-deleting expired file: expiring.txt from folder: ') && line.endsWith('Policy: 1m)')));
    await sleep(QUIET_MS);
    assert.ok(existsSync(join(onLaptop, 'expiring.txt')), 'the laptop\'s copy was deleted');
    assert.ok(!existsSync(join(onDesk, 'expiring.txt')), 'the swept file came back to the desk');
    await setDeviceSettings(desk, laptop.details.hardwareId, {});
  });
});

describe('native drops', () => {
  test('files dropped on a device card are sent in the order of the drop', async () => {
    const names = ['drop-3.bin', 'drop-1.bin', 'drop-2.bin'];
    const outbox = join(desk.home, 'outbox');
    mkdirSync(outbox, { recursive: true });
    const paths = names.map((name, i) => {
      writeFileSync(join(outbox, name), Buffer.alloc(200_000 + i, i));
      return join(outbox, name);
    });
    await dropOnCard(desk, laptop.details.hardwareId, paths);
    for (const name of names) await arrive(join(onLaptop, name), `${name} on laptop`);
    const sent = desk.console.filter((line) => line.startsWith('File sent successfully: drop-')).map((line) => line.split(': ')[1]);
    assert.deepEqual(sent, names);
  });
});

describe('the shared group', () => {
  test('a file dropped into SharedGroup reaches the members that opted in, and nobody else', async () => {
    tablet = await startPeer({ name: 'tablet', server, group });
    await pair(desk, tablet);
    await setDeviceSettings(desk, laptop.details.hardwareId, { includeInSharedGroup: true });
    await setDeviceSettings(desk, tablet.details.hardwareId, { includeInSharedGroup: false });
    // Each receiver takes shared group files only from the devices it has included in the group.
    await setDeviceSettings(laptop, desk.details.hardwareId, { includeInSharedGroup: true });
    await setDeviceSettings(tablet, desk.details.hardwareId, { includeInSharedGroup: true });
    writeFileSync(join(desk.syncRoot, 'SharedGroup', 'for-the-group.txt'), 'everyone who opted in');
    await arrive(join(laptop.syncRoot, 'SharedGroup', 'for-the-group.txt'), 'the group file on laptop');
    await sleep(QUIET_MS);
    assert.ok(!existsSync(join(tablet.syncRoot, 'SharedGroup', 'for-the-group.txt')), 'tablet got the group file');
  });
});
