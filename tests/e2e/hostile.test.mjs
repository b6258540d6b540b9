// A paired installation whose page misbehaves: it writes raw frames on its real, proven data
// channel, past the size its "meta" announced. Nothing of that file stays on the receiver's disk.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { waitFor } from './harness.mjs';
import { partnerFolder, recorded, startPairedPeers, tempFiles } from './peers.mjs';

let server;
let desk;
let laptop;

before(async () => { ({ server, desk, laptop } = await startPairedPeers({ prefix: 'hostile-' })); });
after(async () => {
  await Promise.all([desk?.stop(), laptop?.stop()].filter(Boolean));
  await server?.stop();
  for (const instance of [desk, laptop]) if (instance) rmSync(instance.home, { recursive: true, force: true });
});

test('bytes past the announced size end the transfer and leave nothing on disk; the channel still carries files', async () => {
  const send = (frames) => laptop.evaluate(async (key, list) => {
    const channel = await window.__tarvoDebug.engine.peerConnections.connectToPeer(key);
    for (const frame of list) channel.send(typeof frame === 'number' ? new Uint8Array(frame).fill(7) : JSON.stringify(frame));
  }, desk.details.hardwareId, frames);

  // The first frame fits and is written to a temporary file; the second goes past the size.
  await send([{ type: 'meta', tempId: 'HOSTILE1', name: 'overrun.bin', size: 40000, mime: '' }, 32768, 32768, { type: 'done', tempId: 'HOSTILE1' }]);
  const laptopName = laptop.details.name;
  await waitFor(async () => (await recorded(desk)).errors.includes(`Stopped receiving "overrun.bin" from "${laptopName}": it sent more than the size it announced.`),
    { what: 'the error on desk' });

  // An honest file after it lands whole: no frame of the ended transfer was taken for it.
  await send([{ type: 'meta', tempId: 'HONEST01', name: 'honest.bin', size: 3, mime: '' }, 3, { type: 'done', tempId: 'HONEST01' }]);
  const onDesk = await partnerFolder(desk, laptop.details.hardwareId);
  await waitFor(() => existsSync(join(onDesk, 'honest.bin')), { what: 'honest.bin on desk' });
  await waitFor(() => tempFiles(desk).length === 0, { what: 'no temporary file on desk' });
  assert.ok(!existsSync(join(onDesk, 'overrun.bin')), 'overrun.bin landed');
});

test('paths that leave the folder, are empty, too long or too deep are refused; nothing lands outside the folder', async () => {
  const onDesk = await partnerFolder(desk, laptop.details.hardwareId);
  mkdirSync(onDesk, { recursive: true });
  const before = new Set(readdirSync(desk.syncRoot));
  const deep = Array.from({ length: 70 }, (_, i) => `d${i}`).join('/');
  const hostile = ['../x', 'a/../../b', '/etc/x', 'a//b', `a/${'y'.repeat(300)}`, deep];
  const existedBefore = existsSync('/etc/x');
  await laptop.evaluate(async (key, paths) => {
    const channel = await window.__tarvoDebug.engine.peerConnections.connectToPeer(key);
    paths.forEach((path, i) => {
      const tempId = `PATH000${i}`;
      channel.send(JSON.stringify({ type: 'meta', tempId, name: path.split('/').pop() || 'x', path, size: 3, mime: '' }));
      channel.send(new Uint8Array(3).fill(7));
      channel.send(JSON.stringify({ type: 'done', tempId }));
      channel.send(JSON.stringify({ type: 'delete_file', name: 'x', path }));
    });
    // An honest file in subfolders after them lands at its path.
    channel.send(JSON.stringify({ type: 'meta', tempId: 'HONEST02', name: 'honest.bin', path: 'safe/deep/honest.bin', size: 3, mime: '' }));
    channel.send(new Uint8Array(3).fill(9));
    channel.send(JSON.stringify({ type: 'done', tempId: 'HONEST02' }));
  }, desk.details.hardwareId, hostile);

  await waitFor(() => existsSync(join(onDesk, 'safe', 'deep', 'honest.bin')), { what: 'honest.bin in its subfolders on desk' });
  await waitFor(() => tempFiles(desk).length === 0, { what: 'no temporary file on desk' });
  assert.equal(desk.console.filter((line) => line.startsWith('Refused a data channel message with a name that is not plain')).length, hostile.length * 2);
  assert.deepEqual(readdirSync(desk.syncRoot).filter((name) => !before.has(name) && !name.startsWith('.')), [], 'something appeared in the sync root');
  for (const path of ['x', 'b', 'a', 'd0']) assert.ok(!existsSync(join(onDesk, path)), `${path} appeared in the folder`);
  assert.equal(existsSync('/etc/x'), existedBefore);
});
