// Two real installations paired through a real tarvo-server: files, clipboard text and
// deletion notices over their data channel; a sender killed in the middle of a transfer.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { waitFor } from './harness.mjs';
import { partnerFolder, recorded, sha256, startPairedPeers, tempFiles, writeRandomFile } from './peers.mjs';

const MiB = 1024 * 1024;
let server;
let desk;
let laptop;
/** Laptop's folder on Desk, and Desk's folder on Laptop. */
let onDesk;
let onLaptop;

before(async () => {
  ({ server, desk, laptop } = await startPairedPeers());
  onDesk = await partnerFolder(desk, laptop.details.hardwareId);
  onLaptop = await partnerFolder(laptop, desk.details.hardwareId);
});

after(async () => {
  await Promise.all([desk?.stop(), laptop?.stop()].filter(Boolean));
  await server?.stop();
  // The installations hold several hundred MiB of test files.
  for (const instance of [desk, laptop]) if (instance) rmSync(instance.home, { recursive: true, force: true });
});

/** Desk sends files from paths (all calls at once); resolves when every call has ended. */
async function sendFromDesk(files) {
  await desk.evaluate((key, list) => {
    window.__sent = null;
    Promise.all(list.map((file) => window.__tarvoDebug.engine.sendFile(key, file))).then(() => { window.__sent = 'done'; }, (error) => { window.__sent = String(error); });
  }, laptop.details.hardwareId, files);
  assert.equal(await waitFor(() => desk.evaluate(() => window.__sent), { timeout: 300000, interval: 250, what: 'the sends ended' }), 'done');
}

async function fileToSend(name, size) {
  const folder = join(desk.home, 'outbox');
  mkdirSync(folder, { recursive: true });
  const path = await writeRandomFile(join(folder, name), size);
  return { name, size, path };
}

async function arrived(file, { timeout = 30000 } = {}) {
  const target = join(onLaptop, file.name);
  await waitFor(() => existsSync(target) && statSync(target).size === file.size, { timeout, what: `${file.name} on laptop` });
  return target;
}

describe('files from a path', () => {
  test('arrive with the same SHA-256, and the sender keeps a copy in its folder of the partner', async () => {
    for (const [name, size] of [['empty.bin', 0], ['one.bin', 1], ['frame.bin', 32768], ['frame-and-one.bin', 32769], ['ten.bin', 10 * MiB], ['big.bin', 200 * MiB]]) {
      const file = await fileToSend(name, size);
      await sendFromDesk([file]);
      const target = await arrived(file, { timeout: 120000 });
      const expected = await sha256(file.path);
      assert.equal(await sha256(target), expected, `${name} on laptop`);
      assert.equal(await sha256(join(onDesk, name)), expected, `${name} kept on desk`);
    }
    assert.deepEqual((await recorded(desk)).errors, []);
    assert.deepEqual((await recorded(laptop)).errors, []);
    assert.deepEqual(tempFiles(laptop), []);
  });

  test('three files in a row to one partner arrive intact', async () => {
    const files = [await fileToSend('row-1.bin', 3 * MiB + 5), await fileToSend('row-2.bin', 70000), await fileToSend('row-3.bin', MiB)];
    await sendFromDesk(files);
    for (const file of files) assert.equal(await sha256(await arrived(file)), await sha256(file.path), file.name);
  });

  test('many small files sent at once all arrive, while the sending card shows the rate and the road', async (t) => {
    // Held to 256 KiB/s, the run lasts some seconds whatever the machine: the card samples
    // the rate about once a second, and an unlimited run can be over before its second sample.
    const setUpload = (upload) => desk.evaluate((kib) => window.__tarvoDebug.engine.setSpeedLimits({ upload: kib, download: 0 }), upload);
    t.after(() => setUpload(0));
    await setUpload(256);
    const folder = join(desk.home, 'smalls');
    mkdirSync(folder, { recursive: true });
    const files = Array.from({ length: 300 }, (_, i) => {
      const path = join(folder, `small-${i}.bin`);
      writeFileSync(path, randomBytes(4096));
      return { name: `small-${i}.bin`, size: 4096, path };
    });
    // The card of the files before may still show for a moment, with their road.
    await waitFor(() => desk.evaluate(() => document.querySelector('[data-transfer-rate]') === null), { what: 'the card at rest' });
    const sends = sendFromDesk(files);
    const figures = await waitFor(() => desk.evaluate(() => {
      const rate = document.querySelector('[data-transfer-rate]')?.textContent ?? '';
      return /\d (B|KB|MB)\/s/.test(rate) ? { rate, road: document.querySelector('[data-transfer-road]')?.getAttribute('data-transfer-road') } : null;
    }), { timeout: 60000, interval: 100, what: 'the rate on the sending card' });
    assert.equal(figures.road, 'channel');
    await sends;
    for (const file of files) assert.equal(await sha256(await arrived(file)), await sha256(file.path), file.name);
    assert.deepEqual((await recorded(laptop)).errors, []);
  });

  test('both channels are proven with the keys pinned at pairing', async () => {
    const states = await Promise.all([[desk, laptop], [laptop, desk]].map(([side, other]) =>
      side.evaluate((key) => window.__tarvoDebug.engine.peerConnections.stateOf(key), other.details.hardwareId)));
    assert.deepEqual(states, ['open', 'open']);
    assert.equal(desk.console.some((line) => line.startsWith('Peer authentication failed')), false);
  });
});

describe('clipboard text and deletion notices', () => {
  test('clipboard text reaches the partner', async () => {
    const text = 'نص الحافظة — clipboard "text"';
    await desk.evaluate((key, t) => window.__tarvoDebug.engine.sendClipboardText(key, t), laptop.details.hardwareId, text);
    await waitFor(async () => (await recorded(laptop)).clipboard.some(([, t]) => t === text), { what: 'the clipboard text on laptop' });
    assert.deepEqual((await recorded(laptop)).clipboard.find(([, t]) => t === text), [desk.details.hardwareId, text]);
  });

  test('a deletion notice deletes the file while syncDelete is on, and nothing while it is off', async () => {
    const setSyncDelete = (value) => laptop.evaluate((key, v) => {
      const settings = JSON.parse(localStorage.getItem('sync_device_settings') || '{}');
      settings[key] = { ...settings[key], syncDelete: v };
      localStorage.setItem('sync_device_settings', JSON.stringify(settings));
    }, desk.details.hardwareId, value);
    const notice = (name) => desk.evaluate((key, n) => window.__tarvoDebug.engine.sendDeleteNotification(key, n), laptop.details.hardwareId, name);
    const barrier = async (text) => {
      await desk.evaluate((key, t) => window.__tarvoDebug.engine.sendClipboardText(key, t), laptop.details.hardwareId, text);
      await waitFor(async () => (await recorded(laptop)).clipboard.some(([, t]) => t === text), { what: `${text} on laptop` });
    };

    writeFileSync(join(onLaptop, 'kept.txt'), 'kept');
    await setSyncDelete(false);
    await notice('kept.txt');
    await barrier('after the ignored notice');
    assert.equal(existsSync(join(onLaptop, 'kept.txt')), true);

    writeFileSync(join(onLaptop, 'gone.txt'), 'gone');
    await setSyncDelete(true);
    await notice('gone.txt');
    await waitFor(() => !existsSync(join(onLaptop, 'gone.txt')), { what: 'gone.txt deleted on laptop' });
    assert.equal(existsSync(join(onLaptop, 'kept.txt')), true);
  });
});

describe('a sender that dies', () => {
  // Over the data channel: on an idle machine the direct road moves the whole file before a
  // kill could land. A pair of its own, started with the road closed to files of this size.
  before(async () => {
    await Promise.all([desk.stop(), laptop.stop()]);
    for (const instance of [desk, laptop]) rmSync(instance.home, { recursive: true, force: true });
    ({ desk, laptop } = await startPairedPeers({ server, prefix: 'dies-', deskEnv: { TARVO_DIRECT_MIN_BYTES: String(2 ** 40) } }));
    onDesk = await partnerFolder(desk, laptop.details.hardwareId);
    onLaptop = await partnerFolder(laptop, desk.details.hardwareId);
  });

  test('leaves no partial file in the receiver\'s folder; the receiver keeps its temporary file and record, paused', async () => {
    const file = await fileToSend('interrupted.bin', 120 * MiB);
    await laptop.evaluate(() => { window.__peers.progress = []; });
    await desk.evaluate((key, f) => { void window.__tarvoDebug.engine.sendFile(key, f); }, laptop.details.hardwareId, file);
    await waitFor(async () => (await recorded(laptop)).progress.some(([, percent, type]) => type === 'receiving' && percent >= 5),
      { timeout: 60000, what: 'the transfer under way' });
    // The receiver's partial file is there before the sender dies.
    await waitFor(() => tempFiles(laptop).length > 0, { timeout: 10000, interval: 20, what: 'the temporary file on laptop' });
    await desk.kill();
    // The sender can resume: its partial stays for its next offer, and the card says it is paused.
    await waitFor(async () => (await recorded(laptop)).progress.at(-1)?.[2] === 'receiving' && tempFiles(laptop).some((name) => name.endsWith('.partial')),
      { timeout: 60000, what: 'the transfer paused on laptop' });
    assert.deepEqual(readdirSync(onLaptop).filter((name) => name.startsWith('interrupted')), []);
  });
});
