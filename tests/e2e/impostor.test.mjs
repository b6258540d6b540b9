// A third installation in the group claims the hardware identifier of a paired computer (it
// runs with the same machine identity) and tries to push frames at the victim's partner over a
// data channel of its own, without waiting for anything. None of them is applied.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { makeHome, waitFor } from './harness.mjs';
import { freshGroup, pair, partnerFolder, recorded, startPeer, startServer } from './peers.mjs';

let server;
const running = [];

before(async () => { server = await startServer(); });
after(async () => {
  await Promise.all(running.map((instance) => instance.stop()));
  await server?.stop();
  for (const instance of running) rmSync(instance.home, { recursive: true, force: true });
});

test('an installation claiming a paired computer\'s hardware identifier gets no frame applied', async () => {
  const group = freshGroup();
  const victimHome = makeHome('victim');
  const identity = `machine-of-the-victim-${victimHome}`;
  const desk = await startPeer({ name: 'desk', server, group });
  running.push(desk);
  const victim = await startPeer({ name: 'victim', server, group, home: victimHome, env: { TARVO_MACHINE_IDENTITY: identity } });
  running.push(victim);
  await pair(desk, victim);
  const impostor = await startPeer({ name: 'impostor', server, group, env: { TARVO_MACHINE_IDENTITY: identity, COMPUTERNAME: 'PC-VICTIM' } });
  running.push(impostor);
  assert.equal(impostor.details.hardwareId, victim.details.hardwareId);

  const victimFolder = await partnerFolder(desk, victim.details.hardwareId);
  writeFileSync(join(victimFolder, 'precious.txt'), 'keep me');
  const before = await recorded(desk);

  // The impostor claims the victim's identifier to desk, then offers a channel from a bare
  // RTCPeerConnection and sends everything the moment it opens: a proof made with its own key,
  // a file, clipboard text and a deletion notice. The victim's own identity answers may win
  // the identifier back while the group is still exchanging them after the impostor joined,
  // so the attack starts once that has settled and is tried again if desk answered the victim.
  await new Promise((resolve) => setTimeout(resolve, 3000));
  const attack = () => impostor.evaluate(async (deskCode, hardwareId) => {
    const { engine } = window.__tarvoDebug;
    const pc = new RTCPeerConnection({ iceServers: [] });
    const send = (type, payload) => engine.sendSignalingMessage(type, payload, deskCode);
    engine.peerConnections = {
      handleOffer() {},
      handleAnswer: (key, answer) => pc.setRemoteDescription(answer),
      handleCandidate: (key, candidate) => pc.addIceCandidate(candidate),
      cleanupPeer() {},
      closePeer() {},
    };
    pc.onicecandidate = (event) => event.candidate && send('candidate', event.candidate.toJSON());
    const channel = pc.createDataChannel('sync-channel');
    channel.binaryType = 'arraybuffer';
    const closed = new Promise((resolve) => { channel.onclose = resolve; });
    const open = new Promise((resolve) => { channel.onopen = resolve; });
    // One socket carries both messages, so desk takes the claim before the offer.
    send('identity-response', { name: 'PC-VICTIM', myHardwareId: hardwareId });
    const offer = await pc.createOffer();
    await pc.setLocalDescription(offer);
    send('offer', { type: offer.type, sdp: offer.sdp });
    if (!await Promise.race([open.then(() => true), new Promise((resolve) => setTimeout(resolve, 10000, false))])) {
      pc.close();
      return { opened: false };
    }
    const key = engine.getIdentityKey();
    const fingerprint = (sdp) => /^a=fingerprint:(.+)$/m.exec(sdp)[1].trim();
    const text = `tarvo-auth-v1|${fingerprint(pc.localDescription.sdp)}|${fingerprint(pc.remoteDescription.sdp)}`;
    const signature = new Uint8Array(await crypto.subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, key.keyPair.privateKey, new TextEncoder().encode(text)));
    channel.send(JSON.stringify({ type: 'auth', publicKey: key.publicKey, signature: btoa(String.fromCharCode(...signature)) }));
    channel.send(JSON.stringify({ type: 'meta', tempId: 'IMPOST01', name: 'planted.txt', size: 5, mime: '' }));
    channel.send(new TextEncoder().encode('evil!'));
    channel.send(JSON.stringify({ type: 'done', tempId: 'IMPOST01' }));
    channel.send(JSON.stringify({ type: 'clipboard-sync', text: 'planted clipboard' }));
    channel.send(JSON.stringify({ type: 'delete_file', name: 'precious.txt' }));
    await Promise.race([closed, new Promise((resolve) => setTimeout(resolve, 15000))]);
    return { opened: true, closedByDesk: channel.readyState === 'closed' };
  }, desk.details.id, victim.details.hardwareId);
  let opened = { opened: false };
  for (let attempt = 0; attempt < 2 && !opened.opened; attempt++) opened = await attack();

  // The server keeps the victim's identifier for the victim, and desk does not take the
  // unsigned claim of a pinned computer: the offer reaches no partner, so no channel opens.
  // Should one ever open, desk must close it for its proof.
  if (opened.opened) {
    assert.equal(opened.closedByDesk, true);
    await waitFor(() => desk.console.includes(`Peer authentication failed for ${victim.details.hardwareId}`), { what: 'desk refusing the proof' });
  } else {
    assert.ok(impostor.console.some((line) => line.includes(`The server refused the identifier ${victim.details.hardwareId}`)));
    assert.ok(desk.console.some((line) => line.includes(`claim of ${victim.details.hardwareId} is not signed by its pinned key`)));
  }
  const seen = await recorded(desk);
  assert.deepEqual(seen.clipboard, []);
  assert.equal(seen.filesReceived, before.filesReceived);
  assert.deepEqual(readdirSync(victimFolder).sort(), ['precious.txt']);
  assert.equal(existsSync(join(victimFolder, 'precious.txt')), true);
});
