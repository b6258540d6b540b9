// Real installations paired through a real tarvo-server settle after a change: an edit on one
// side replaces the partner's copy (which is kept in ".versions") and leaves no numbered copy
// on either side, also when the length stays the same; a file dated in the future travels once;
// three members of the shared group settle after one of them changes a file; and partners with
// awkward names (128 Arabic letters, "SharedGroup") each get a folder of their own.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, utimesSync, writeFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { confirmPairing, screenshot } from './app-helpers.mjs';
import { sleep, waitFor } from './harness.mjs';
import { mirroredFolders, pair, partnerFolder, setDeviceSettings, startPairedPeers, startPeer } from './peers.mjs';

let server;
let group;
let desk;
let laptop;
/** Laptop's folder on Desk, Desk's folder on Laptop. */
let onDesk;
let onLaptop;
const others = [];

/** Longer than a refresh period with room to spare: how long a change that must not travel is given. */
const QUIET_MS = 9000;
/** Longer than a transferred file is remembered as just sent or received. */
const MEMORY_MS = 36000;

before(async () => {
  ({ server, group, desk, laptop } = await startPairedPeers());
  [onDesk, onLaptop] = await mirroredFolders(desk, laptop);
});

after(async () => {
  await Promise.all([desk, laptop, ...others].filter(Boolean).map((instance) => instance.stop()));
  await server?.stop();
});

const read = (path) => (existsSync(path) ? readFileSync(path, 'utf8') : null);
const holds = (path, content, what) => waitFor(() => read(path) === content, { timeout: 25000, what });
/** The files a folder shows (hidden folders such as ".versions" left out), sorted. */
const namesIn = (folder) => (existsSync(folder) ? readdirSync(folder).filter((n) => !n.startsWith('.')).sort() : []);
const versionsIn = (folder) => namesIn(join(folder, '.versions'));
/** Waits until the next refresh of `instance` has seen the folders as they are now. */
const settle = () => sleep(4500);

/** `from` asks `to` to pair, the user of `to` accepts in its window and the user of `from` confirms in its own. */
async function pairThroughTheWindow(from, to) {
  await waitFor(() => from.evaluate((id) => window.__tarvoDebug.engine.onlinePeers.has(id), to.details.id), { what: `${from.name} sees ${to.name}` });
  await from.evaluate((code) => window.__tarvoDebug.engine.sendPairRequest(code), to.details.id);
  const accept = `.pair-entry[data-request-id="${from.details.id}"] [data-action="accept"]`;
  await to.page.waitForSelector(accept, { visible: true, timeout: 20000 });
  await to.page.click(accept);
  await confirmPairing(from, to.details.id);
  const pinned = (side, other) => side.evaluate((key) => window.__tarvoDebug.engine.getPinnedKey(key) ?? null, other.details.hardwareId);
  await waitFor(async () => (await pinned(from, to)) === to.details.publicKey && (await pinned(to, from)) === from.details.publicKey,
    { what: `${from.name} and ${to.name} paired` });
}

describe('edits between two installations', () => {
  test('an edit replaces the partner\'s copy, which is kept in ".versions", both ways, and no numbered copy is left', async () => {
    writeFileSync(join(onDesk, 'notes.txt'), 'first draft');
    await holds(join(onLaptop, 'notes.txt'), 'first draft', 'notes.txt on laptop');
    await settle();

    writeFileSync(join(onDesk, 'notes.txt'), 'second draft, longer');
    await holds(join(onLaptop, 'notes.txt'), 'second draft, longer', 'the edit on laptop');
    const kept = versionsIn(onLaptop);
    assert.equal(kept.length, 1, `laptop keeps the replaced copy: ${kept}`);
    assert.match(kept[0], /^notes~\d{8}-\d{6}\.txt$/);
    assert.equal(read(join(onLaptop, '.versions', kept[0])), 'first draft');
    await settle();

    writeFileSync(join(onLaptop, 'notes.txt'), 'third draft, from the laptop');
    await holds(join(onDesk, 'notes.txt'), 'third draft, from the laptop', 'the laptop\'s edit on desk');
    assert.deepEqual(versionsIn(onDesk).map((name) => read(join(onDesk, '.versions', name))), ['second draft, longer']);

    await sleep(QUIET_MS);
    assert.deepEqual(namesIn(onDesk), ['notes.txt']);
    assert.deepEqual(namesIn(onLaptop), ['notes.txt']);
    assert.equal(read(join(onDesk, 'notes.txt')), read(join(onLaptop, 'notes.txt')));
  });

  test('an edit that keeps the length is sent too', async () => {
    writeFileSync(join(onDesk, 'same.txt'), 'AAAA');
    await holds(join(onLaptop, 'same.txt'), 'AAAA', 'same.txt on laptop');
    await sleep(1500); // another second on the clock, as any later edit has
    writeFileSync(join(onDesk, 'same.txt'), 'BBBB');
    await holds(join(onLaptop, 'same.txt'), 'BBBB', 'the same-length edit on laptop');
    await sleep(QUIET_MS);
    assert.deepEqual(namesIn(onLaptop).filter((n) => n.startsWith('same')), ['same.txt']);
    assert.deepEqual(namesIn(onDesk).filter((n) => n.startsWith('same')), ['same.txt']);
  });

  test('a file dated in the future arrives once', async () => {
    const ahead = new Date(Date.now() + 3600_000);
    writeFileSync(join(onDesk, 'future.txt'), 'from tomorrow');
    utimesSync(join(onDesk, 'future.txt'), ahead, ahead);
    await holds(join(onLaptop, 'future.txt'), 'from tomorrow', 'future.txt on laptop');
    // Past the time a sent file is remembered as just sent: it must not go again.
    await sleep(MEMORY_MS);
    const sends = desk.console.filter((line) => line.startsWith('Preparing to send file: future.txt '));
    assert.equal(sends.length, 1, sends.join('\n'));
    assert.deepEqual(namesIn(onLaptop).filter((n) => n.startsWith('future')), ['future.txt']);
    assert.deepEqual(versionsIn(onLaptop).filter((n) => n.startsWith('future')), []);
  });
});

describe('the shared group', () => {
  test('three installations that include each other settle after one of them changes a file', async () => {
    const tablet = await startPeer({ name: 'tablet', server, group });
    others.push(tablet);
    await pair(desk, tablet);
    await pair(laptop, tablet);
    const members = [desk, laptop, tablet];
    for (const side of members) {
      for (const other of members) if (other !== side) await setDeviceSettings(side, other.details.hardwareId, { includeInSharedGroup: true });
    }
    const shared = (instance) => join(instance.syncRoot, 'SharedGroup');
    writeFileSync(join(shared(desk), 'agenda.txt'), 'agenda, first');
    for (const side of [laptop, tablet]) await holds(join(shared(side), 'agenda.txt'), 'agenda, first', `the agenda on ${side.name}`);
    await settle();

    writeFileSync(join(shared(desk), 'agenda.txt'), 'agenda, second and longer');
    for (const side of [laptop, tablet]) await holds(join(shared(side), 'agenda.txt'), 'agenda, second and longer', `the edit on ${side.name}`);
    await sleep(QUIET_MS);
    for (const side of members) {
      assert.deepEqual(namesIn(shared(side)), ['agenda.txt'], `${side.name} holds only the agenda`);
      assert.equal(read(join(shared(side), 'agenda.txt')), 'agenda, second and longer', side.name);
    }
    for (const side of [laptop, tablet]) {
      assert.deepEqual(versionsIn(shared(side)).map((name) => read(join(shared(side), '.versions', name))), ['agenda, first'], side.name);
      assert.ok(!side.console.some((line) => /^Auto-sync: "agenda[^"]*" is new or changed in the shared group/.test(line)), `${side.name} broadcast the agenda again`);
    }
    await tablet.stop();
  });
});

describe('partners with awkward names', () => {
  test('a partner named with 128 Arabic letters and one named "SharedGroup" each get a folder of their own', async () => {
    const longName = 'ع'.repeat(128); // 256 bytes: more than a folder name may take
    const arabic = await startPeer({ name: 'arabic', server, group, env: { COMPUTERNAME: longName } });
    const named = await startPeer({ name: 'named', server, group, env: { COMPUTERNAME: 'SharedGroup' } });
    others.push(arabic, named);
    // Desk's user accepts both in the window: where a name too long for a folder used to end the program.
    await pairThroughTheWindow(arabic, desk);
    await pairThroughTheWindow(named, desk);

    const arabicFolder = await partnerFolder(desk, arabic.details.hardwareId);
    const namedFolder = await partnerFolder(desk, named.details.hardwareId);
    await waitFor(() => existsSync(arabicFolder) && existsSync(namedFolder), { what: 'both folders on desk' });
    assert.equal(desk.proc.exitCode, null, 'desk is still running');
    assert.ok(Buffer.byteLength(basename(arabicFolder)) <= 255, basename(arabicFolder));
    assert.ok(basename(arabicFolder).startsWith('ع'.repeat(100)), basename(arabicFolder));
    assert.equal(basename(namedFolder), `SharedGroup (${named.details.hardwareId})`);

    // Each folder carries its partner's files, and the group folder stays the group's.
    writeFileSync(join(namedFolder, 'for-named.txt'), 'only for the computer named SharedGroup');
    writeFileSync(join(arabicFolder, 'for-arabic.txt'), 'only for the Arabic name');
    await holds(join(await partnerFolder(named, desk.details.hardwareId), 'for-named.txt'), 'only for the computer named SharedGroup', 'the file on named');
    await holds(join(await partnerFolder(arabic, desk.details.hardwareId), 'for-arabic.txt'), 'only for the Arabic name', 'the file on arabic');
    for (const side of [desk, named]) assert.ok(!existsSync(join(side.syncRoot, 'SharedGroup', 'for-named.txt')), side.name);

    await desk.page.waitForSelector(`.device-card[data-device-id="${arabic.details.hardwareId}"] [data-presence="online"]`, { timeout: 20000 });
    await screenshot(desk, 'settles-awkward-partner-names');
    assert.equal(desk.proc.exitCode, null, 'desk is still running');
  });
});
