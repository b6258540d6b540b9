// A stranger on the same server and in the same group, with nothing but a WebSocket: it answers
// every request it can think of with "accept", claims every identifier it sees, sends its own
// nonces, and later forges unpair notices. Two real installations pair through the window all
// the same, each under its own device code and key, and files cross both ways afterwards.
// Also: two installations that start sending to each other at the same moment both deliver.
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import WebSocket from 'ws';
import { click, confirmPairing, requestPairing, shownDeviceCode } from './app-helpers.mjs';
import { sleep, waitFor } from './harness.mjs';
import { freshGroup, groupName, partnerFolder, recorded, startPairedPeers, startPeer, startServer } from './peers.mjs';

const running = [];
let server;

before(async () => { server = await startServer(); });
after(async () => {
  await Promise.all(running.map((instance) => instance.stop()));
  await server?.stop();
  for (const instance of running) rmSync(instance.home, { recursive: true, force: true });
});

/** A scripted stranger in `group`: records what reaches it, and can flood the group with forgeries. */
async function startStranger(url, group) {
  const keyPair = await webcrypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, true, ['sign', 'verify']);
  const publicKey = Buffer.from(await webcrypto.subtle.exportKey('spki', keyPair.publicKey)).toString('base64');
  const code = 'STRNG1';
  const socket = new WebSocket(url);
  const received = [];
  let listed = [];
  socket.on('message', (data) => {
    const message = JSON.parse(String(data));
    received.push(message);
    if (message.type === 'peer-list') listed = message.payload.map((entry) => entry.id).filter((id) => id !== code);
  });
  await new Promise((resolve, reject) => { socket.once('open', resolve); socket.once('error', reject); });
  const send = (type, receiver, payload) => socket.send(JSON.stringify({ type, sender: code, receiver, payload }));
  socket.send(JSON.stringify({ type: 'join', sender: code, payload: { id: code, name: 'Evil PC', companyCode: groupName(group) } }));
  return {
    code,
    received,
    /** Every listed identifier gets an acceptance, a nonce and identity claims for every listed identifier. */
    acceptEverything() {
      for (const receiver of listed) {
        for (const claimed of listed) {
          send('pair-nonce', receiver, { publicKey, nonce: Buffer.from(webcrypto.getRandomValues(new Uint8Array(32))).toString('base64') });
          send('pair-response', receiver, { name: 'Evil PC', decision: 'accept', myHardwareId: claimed, publicKey });
          send('identity-response', receiver, { name: 'Evil PC', myHardwareId: claimed, publicKey });
          send('identity-confirm', receiver, { name: 'Evil PC', myHardwareId: claimed, publicKey });
        }
      }
    },
    forgeUnpairs() {
      for (const receiver of listed) send('pair-response', receiver, { name: 'Evil PC', decision: 'unpair', at: Date.now(), signature: 'AAAA' });
    },
    close: () => socket.close(),
  };
}

const registry = (instance) => instance.evaluate(() => {
  const { engine } = window.__tarvoDebug;
  return {
    paired: [...engine.getPairedDevices().keys()],
    keys: Object.fromEntries(engine.registry.deviceKeys),
    tempIds: Object.fromEntries(engine.registry.deviceTempIds),
  };
});

describe('a stranger in the group', () => {
  test('cannot take over, break or fake a pairing made through the window', async () => {
    const group = freshGroup();
    const desk = await startPeer({ name: 'st-desk', server, group });
    running.push(desk);
    const laptop = await startPeer({ name: 'st-laptop', server, group });
    running.push(laptop);
    const stranger = await startStranger(server.url, group);
    const flood = setInterval(() => stranger.acceptEverything(), 150);
    try {
      const laptopCode = await shownDeviceCode(laptop);
      await requestPairing(desk, laptopCode);

      // Both panels show the same code; Accept is there once the code is.
      const codeOnLaptop = await waitFor(() => laptop.evaluate((id) => document.querySelector(`[data-request-id="${id}"] [data-verification-code]`)?.dataset.verificationCode ?? null, desk.details.id),
        { what: 'the code on the target\'s panel' });
      const codeOnDesk = await waitFor(() => desk.evaluate(() => document.querySelector('[data-panel="pair-waiting"] [data-verification-code]')?.dataset.verificationCode ?? null),
        { what: 'the code on the requester\'s waiting panel' });
      assert.match(codeOnLaptop, /^\d{6}$/);
      assert.equal(codeOnDesk, codeOnLaptop);
      // The requester confirms first; the stranger's flood of acceptances meanwhile pins nothing.
      await confirmPairing(desk, laptopCode);
      await sleep(1500);
      assert.deepEqual((await registry(desk)).paired, []);
      await click(laptop, `[data-request-id="${desk.details.id}"] [data-action="accept"]`);

      const expected = (self, other) => ({ paired: [other.details.hardwareId], keys: { [other.details.hardwareId]: other.details.publicKey }, tempIds: { [other.details.hardwareId]: other.details.id } });
      await waitFor(async () => JSON.stringify(await registry(desk)) === JSON.stringify(expected(desk, laptop)), { what: 'desk holds laptop under its own code and key' });
      await waitFor(async () => JSON.stringify(await registry(laptop)) === JSON.stringify(expected(laptop, desk)), { what: 'laptop holds desk under its own code and key' });
      await desk.page.waitForSelector('[data-panel="pair-waiting"]', { hidden: true, timeout: 10000 });

      // Forged unpair notices, while the flood of claims goes on.
      for (let round = 0; round < 10; round++) {
        stranger.forgeUnpairs();
        await new Promise((resolve) => setTimeout(resolve, 150));
      }
      assert.deepEqual(await registry(desk), expected(desk, laptop));
      assert.deepEqual(await registry(laptop), expected(laptop, desk));

      // Files cross both ways, and the stranger is never offered a connection.
      const deskFolder = await partnerFolder(desk, laptop.details.hardwareId);
      const laptopFolder = await partnerFolder(laptop, desk.details.hardwareId);
      writeFileSync(join(deskFolder, 'to-laptop.txt'), 'from desk');
      writeFileSync(join(laptopFolder, 'to-desk.txt'), 'from laptop');
      await waitFor(() => existsSync(join(laptopFolder, 'to-laptop.txt')) && existsSync(join(deskFolder, 'to-desk.txt')), { timeout: 30000, what: 'files crossing both ways' });
      assert.equal(readFileSync(join(laptopFolder, 'to-laptop.txt'), 'utf8'), 'from desk');
      assert.equal(readFileSync(join(deskFolder, 'to-desk.txt'), 'utf8'), 'from laptop');
      assert.deepEqual(stranger.received.filter((message) => ['offer', 'answer', 'candidate', 'pair-reveal'].includes(message.type)), []);
    } finally {
      clearInterval(flood);
      stranger.close();
    }
  });
});

describe('crossing transfers', () => {
  test('two installations that start sending to each other at the same moment both deliver without a timeout', async () => {
    const { server: own, desk, laptop } = await startPairedPeers({ prefix: 'cross-' });
    running.push(desk, laptop);
    try {
      const deskFolder = await partnerFolder(desk, laptop.details.hardwareId);
      const laptopFolder = await partnerFolder(laptop, desk.details.hardwareId);
      const source = (folder, name, text) => {
        const path = join(folder, '..', name);
        writeFileSync(path, text);
        return { name, size: Buffer.byteLength(text), path };
      };
      const fromDesk = source(deskFolder, 'cross-desk.txt', 'desk at the same moment');
      const fromLaptop = source(laptopFolder, 'cross-laptop.txt', 'laptop at the same moment');
      const send = (side, key, file) => side.evaluate((k, f) => window.__tarvoDebug.engine.sendFile(k, f).then(() => true), key, file);
      const started = Date.now();
      await Promise.all([send(desk, laptop.details.hardwareId, fromDesk), send(laptop, desk.details.hardwareId, fromLaptop)]);
      await waitFor(() => existsSync(join(laptopFolder, 'cross-desk.txt')) && existsSync(join(deskFolder, 'cross-laptop.txt')),
        { timeout: 20000, what: 'both files delivered' });
      const elapsed = Date.now() - started;
      assert.ok(elapsed < 10000, `both delivered after ${elapsed} ms, as if a connection timed out`);
      assert.deepEqual([(await recorded(desk)).errors, (await recorded(laptop)).errors], [[], []]);
    } finally {
      await own.stop();
    }
  });
});
