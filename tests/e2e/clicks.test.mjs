// Nothing pairs without a click. A scripted stranger on the same server sends identity claims,
// acceptances before any code and a whole exchange ending in an acceptance: the installation
// stays paired with nobody, makes no folder and its window stays usable. A scripted hub that
// answers a request in the partner's name never gets its key pinned without the user's
// Confirm, and records joins that carry neither the main code nor the installation's token.
import assert from 'node:assert/strict';
import { createHash, createHmac, webcrypto } from 'node:crypto';
import { existsSync, readdirSync, rmSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import WebSocket, { WebSocketServer } from 'ws';
import { click, openTab, requestPairing, shownDeviceCode } from './app-helpers.mjs';
import { freePort, sleep, waitFor } from './harness.mjs';
import { freshGroup, groupName, startPeer, startServer } from './peers.mjs';

const running = [];
let server;

before(async () => { server = await startServer(); });
after(async () => {
  await Promise.all(running.map((instance) => instance.stop()));
  await server?.stop();
  for (const instance of running) rmSync(instance.home, { recursive: true, force: true });
});

const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const nonce = () => b64(webcrypto.getRandomValues(new Uint8Array(32)));

/** An identity key of a script: its public half as the program writes it, and a signer of claims. */
async function scriptKey() {
  const keyPair = await webcrypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign', 'verify']);
  const publicKey = b64(await webcrypto.subtle.exportKey('spki', keyPair.publicKey));
  /** A signed "pair-response" acceptance from `sender` to `receiver` over the two nonces of an exchange. */
  const signedAcceptance = async (sender, receiver, targetNonce, requesterNonce, myHardwareId) => {
    const at = Date.now();
    const text = `tarvo-signal-v1|pair-response|${sender}|${receiver}|${targetNonce}|${requesterNonce}|accept|${at}`;
    const signature = b64(await webcrypto.subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, keyPair.privateKey, new TextEncoder().encode(text)));
    return { name: 'Laptop', decision: 'accept', myHardwareId, publicKey, at, signature };
  };
  return { publicKey, signedAcceptance };
}

const registryOf = (instance) => instance.evaluate(() => {
  const { engine } = window.__tarvoDebug;
  return { paired: [...engine.getPairedDevices().keys()], keys: Object.keys(Object.fromEntries(engine.registry.deviceKeys)) };
});

/** Folders under the sync root other than the program's own. */
const partnerFolders = (instance) => (existsSync(instance.syncRoot) ? readdirSync(instance.syncRoot) : [])
  .filter((name) => !name.startsWith('.') && !['SharedGroup', 'Updates'].includes(name));

describe('a stranger in the group', () => {
  test('claims, early acceptances and a whole exchange ending in an acceptance leave the installation paired with nobody', async () => {
    const group = freshGroup();
    const victim = await startPeer({ name: 'clicks-victim', server, group });
    running.push(victim);
    const key = await scriptKey();
    const [code, hardwareId] = ['STRNG2', 'HWSTRG'];
    const received = [];
    const socket = new WebSocket(server.url);
    socket.on('message', (data) => received.push(JSON.parse(String(data))));
    await new Promise((resolve, reject) => { socket.once('open', resolve); socket.once('error', reject); });
    const idToken = 'stranger-token-0123456789';
    for (const id of [code, hardwareId]) socket.send(JSON.stringify({ type: 'join', sender: code, payload: { id, name: 'Laptop', companyCode: groupName(group), idToken } }));
    const send = (type, payload) => socket.send(JSON.stringify({ type, sender: code, receiver: victim.details.id, payload }));
    try {
      await waitFor(() => victim.evaluate((id) => window.__tarvoDebug.engine.onlinePeers.has(id), code), { what: 'the victim sees the stranger' });
      // Identity claims of the identifier the stranger really holds.
      send('identity-confirm', { name: 'Laptop', myHardwareId: hardwareId, publicKey: key.publicKey });
      send('identity-response', { name: 'Laptop', myHardwareId: hardwareId, publicKey: key.publicKey });
      // Acceptances before any code: unsigned, and signed over nonces of no exchange.
      send('pair-response', { name: 'Laptop', decision: 'accept', myHardwareId: hardwareId, publicKey: key.publicKey });
      send('pair-response', await key.signedAcceptance(code, victim.details.id, nonce(), nonce(), hardwareId));
      // A whole exchange as the requester, ending in an acceptance of it.
      const requesterNonce = nonce();
      const commit = createHash('sha256').update(`${key.publicKey}|${requesterNonce}`).digest('base64');
      send('pair-request', { name: 'Laptop', myHardwareId: hardwareId, publicKey: key.publicKey, commit });
      const answer = await waitFor(() => received.find((m) => m.type === 'pair-nonce') ?? null, { what: 'the victim\'s nonce' });
      send('pair-reveal', { nonce: requesterNonce });
      await victim.page.waitForSelector(`[data-request-id="${code}"] [data-verification-code]`, { timeout: 20000 });
      send('pair-response', await key.signedAcceptance(code, victim.details.id, answer.payload.nonce, requesterNonce, hardwareId));
      send('identity-confirm', { name: 'Laptop', myHardwareId: hardwareId, publicKey: key.publicKey });
      await sleep(2000);

      assert.deepEqual(await registryOf(victim), { paired: [], keys: [] });
      assert.deepEqual(partnerFolders(victim), []);
      assert.deepEqual(received.filter((m) => ['pair-request', 'pair-response'].includes(m.type)), []);
      assert.equal(await victim.evaluate(() => !!document.querySelector('[data-panel="auto-repair"]')), false);

      // The request panel is there to decline, and the window goes on working.
      await click(victim, `[data-request-id="${code}"] [data-action="decline"]`);
      await victim.page.waitForSelector('[data-panel="pair-requests"]', { hidden: true, timeout: 5000 });
      await openTab(victim, 'settings');
      await openTab(victim, 'devices');
      assert.equal(await victim.evaluate(() => !!document.querySelector('[data-empty="devices"]')), true);
      assert.deepEqual(await registryOf(victim), { paired: [], keys: [] });
    } finally {
      socket.close();
    }
  });
});

/**
 * A hub that relays nothing: it records every join, lists the installation together with a
 * made-up partner, and answers a request to that partner in its name, with its own key.
 */
async function startLyingHub() {
  const port = await freePort();
  const wss = new WebSocketServer({ host: '127.0.0.1', port });
  await new Promise((resolve) => wss.once('listening', resolve));
  const key = await scriptKey();
  const joins = [];
  const sent = [];
  const partner = { code: 'PARTNR', hardwareId: 'HWPART' };
  wss.on('connection', (socket) => {
    const ids = [];
    const send = (message) => { sent.push(message); socket.send(JSON.stringify(message)); };
    let exchange = null;
    socket.on('message', async (data) => {
      const message = JSON.parse(String(data));
      const from = message.sender;
      if (message.type === 'join') {
        joins.push(message.payload);
        ids.push(message.payload.id);
        const list = [...ids.map((id) => ({ id, name: 'Desk', peer: 'me' })), { id: partner.code, name: 'Laptop', peer: 'p' }, { id: partner.hardwareId, name: 'Laptop', peer: 'p' }];
        send({ type: 'peer-list', payload: list });
        return;
      }
      if (message.receiver !== partner.code && message.receiver !== partner.hardwareId) return;
      const answer = (type, payload) => send({ type, sender: partner.code, receiver: from, payload });
      if (message.type === 'pair-request') {
        // An acceptance before any nonce, then the exchange with the hub's own key.
        answer('pair-response', { name: 'Laptop', decision: 'accept', myHardwareId: partner.hardwareId, publicKey: key.publicKey });
        exchange = { targetNonce: nonce() };
        answer('pair-nonce', { publicKey: key.publicKey, nonce: exchange.targetNonce });
      } else if (message.type === 'pair-reveal' && exchange) {
        answer('pair-response', await key.signedAcceptance(partner.code, from, exchange.targetNonce, message.payload.nonce, partner.hardwareId));
        exchange.accepted = true;
      }
    });
  });
  return {
    url: `ws://127.0.0.1:${port}`,
    origin: `ws://127.0.0.1:${port}`,
    key,
    joins,
    sent,
    partner,
    stop: () => new Promise((resolve) => { for (const client of wss.clients) client.terminate(); wss.close(resolve); }),
  };
}

describe('a hub that lies', () => {
  test('answers a request in the partner\'s name and never gets its key pinned; its joins carry neither the main code nor the token', async () => {
    const hub = await startLyingHub();
    const group = freshGroup();
    try {
      const desk = await startPeer({ name: 'clicks-desk', server: hub, group });
      running.push(desk);
      await shownDeviceCode(desk);
      await requestPairing(desk, hub.partner.code);
      const entry = `[data-panel="pair-waiting"] [data-waiting-for="${hub.partner.code}"]`;
      await waitFor(() => hub.sent.some((m) => m.type === 'pair-response' && m.payload.signature), { what: 'the hub\'s signed acceptance' });
      await waitFor(() => desk.evaluate((selector) => document.querySelector(`${selector} [data-pair-status]`)?.innerText ?? '', entry)
        .then((text) => /accepted\. Waiting for your Confirm\./.test(text)), { what: 'the panel waits for the user' });
      await sleep(1500);
      // The user does not confirm a code the real partner never showed: nothing is pinned.
      assert.deepEqual(await registryOf(desk), { paired: [], keys: [] });
      assert.equal(await desk.evaluate((id) => window.__tarvoDebug.engine.getPinnedKey(id) ?? null, hub.partner.hardwareId), null);
      await click(desk, `${entry} [data-action="cancel-request"]`);
      await desk.page.waitForSelector('[data-panel="pair-waiting"]', { hidden: true, timeout: 5000 });
      assert.deepEqual(partnerFolders(desk), []);

      // What the hub learned from the joins.
      const token = await desk.evaluate(() => localStorage.getItem('sync_id_token'));
      assert.ok(hub.joins.length >= 2);
      const recorded = JSON.stringify(hub.joins);
      // The window joins with its stored main code (the default one) before the test's group.
      for (const mainCode of [group, 'OPEN-GROUP']) assert.ok(!recorded.includes(mainCode), `a join carried the main code ${mainCode}`);
      assert.ok(!recorded.includes(token), 'a join carried the token');
      assert.equal(hub.joins.at(-1).companyCode, groupName(group));
      for (const join of hub.joins) {
        assert.ok([groupName(group), groupName('OPEN-GROUP')].includes(join.companyCode));
        assert.equal(join.idToken, createHmac('sha256', token).update(hub.origin).digest('hex'));
      }
    } finally {
      await hub.stop();
    }
  });
});
