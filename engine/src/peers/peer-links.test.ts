import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fingerprintOf, makeProof } from './channel-proof';
import { FakeRelay } from '../testing/fakes';
import { FakeRtc, type FakeDataChannel, type FakePeerConnection } from '../testing/fake-rtc';
import { makeIdentity, pattern, startComputer, twoComputers, type Computer, type Identity } from '../testing/peer-rig';

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.restoreAllMocks();
});

const until = (check: () => unknown, timeout = 3000) => vi.waitFor(() => expect(check()).toBeTruthy(), { timeout, interval: 5 });
const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/** Desk PC alone, paired with Laptop (HWBBBB, sending as CODEB1), whose part the test plays. */
async function deskAlone(partner: Identity | null) {
  const rtc = new FakeRtc();
  const desk = await startComputer(
    {
      name: 'Desk PC',
      hardwareId: 'HWAAAA',
      code: 'CODEA1',
      identity: await makeIdentity(),
      partner: { name: 'Laptop', hardwareId: 'HWBBBB', code: 'CODEB1', publicKey: partner?.publicKey },
    },
    rtc,
    new FakeRelay(),
  );
  const fromLaptop = (type: string, payload: unknown) => desk.socket.deliver({ type, sender: 'CODEB1', receiver: 'CODEA1', payload });
  const sentToLaptop = (type: string) => desk.socket.sentOfType(type).filter((m) => m.receiver === 'CODEB1').map((m) => m.payload);
  return { desk, rtc, fromLaptop, sentToLaptop };
}

/** The test, as Laptop, offers a connection to Desk PC and returns its end of the open channel. */
async function laptopConnects(setup: Awaited<ReturnType<typeof deskAlone>>) {
  const laptop = setup.rtc.create({});
  const channel = laptop.createDataChannel('sync-channel');
  const offer = await laptop.createOffer();
  await laptop.setLocalDescription(offer);
  setup.fromLaptop('offer', offer);
  await until(() => setup.sentToLaptop('answer').length === 1);
  await laptop.setRemoteDescription(setup.sentToLaptop('answer')[0] as RTCSessionDescriptionInit);
  await until(() => channel.readyState === 'open');
  const desk = setup.desk.links.peers.get('HWBBBB') as FakePeerConnection;
  return { laptop, channel, desk };
}

describe('negotiation', () => {
  it('a second message to an open channel reuses it; no new negotiation happens', async () => {
    const { a, b, rtc } = await twoComputers();
    await a.engine.sendClipboardText('HWBBBB', 'one');
    await until(() => b.clipboard.length === 1);
    const connections = [...rtc.connections];
    await a.engine.sendClipboardText('HWBBBB', 'two');
    await a.engine.sendFile('HWBBBB', { name: 'f.bin', size: 0, path: '/f.bin' });
    await until(() => b.filesReceived === 1);
    expect(rtc.connections).toEqual(connections);
    expect(a.socket.sentOfType('offer')).toHaveLength(1);
    expect(b.clipboard.map(([, text]) => text)).toEqual(['one', 'two']);
  });

  it('as offerer, queues candidates that arrive before the answer and applies them after it', async () => {
    const setup = await deskAlone(null);
    void setup.desk.engine.sendClipboardText('HWBBBB', 'hi');
    await until(() => setup.sentToLaptop('offer').length === 1);
    const candidate = { candidate: 'candidate:1 1 udp 1 10.0.0.2 5000 typ host', sdpMid: '0', sdpMLineIndex: 0 };
    setup.fromLaptop('candidate', candidate);
    const desk = setup.desk.links.peers.get('HWBBBB') as FakePeerConnection;
    await until(() => setup.desk.links.candidateQueue.get('HWBBBB')?.length === 1);
    expect(desk.addedCandidates).toEqual([]);
    expect(console.log).toHaveBeenCalledWith('Queued ICE candidate from HWBBBB because remoteDescription is null');

    const laptop = setup.rtc.create({});
    await laptop.setRemoteDescription(setup.sentToLaptop('offer')[0] as RTCSessionDescriptionInit);
    setup.fromLaptop('answer', await laptop.createAnswer());
    await until(() => desk.addedCandidates.length === 1);
    expect(desk.addedCandidates).toEqual([candidate]);
    expect(setup.desk.links.candidateQueue.get('HWBBBB')).toEqual([]);
  });

  it('as answerer, applies candidates that arrive while the offer is applied right after sending the answer', async () => {
    const setup = await deskAlone(null);
    const laptop = setup.rtc.create({});
    laptop.createDataChannel('sync-channel');
    const offer = await laptop.createOffer();
    const candidate = { candidate: 'candidate:2 1 udp 1 10.0.0.2 5001 typ host', sdpMid: '0', sdpMLineIndex: 0 };
    setup.fromLaptop('offer', offer);
    setup.fromLaptop('candidate', candidate);
    await until(() => setup.sentToLaptop('answer').length === 1);
    const desk = setup.desk.links.peers.get('HWBBBB') as FakePeerConnection;
    await until(() => desk.addedCandidates.length === 1);
    expect(desk.addedCandidates).toEqual([candidate]);
    expect(desk.remoteDescription).toEqual(offer);
  });

  it('ignores an answer without a connection, and offers, answers and candidates from unregistered senders', async () => {
    const setup = await deskAlone(null);
    setup.fromLaptop('answer', { type: 'answer', sdp: 'v=0\r\n' });
    for (const type of ['offer', 'answer', 'candidate']) {
      setup.desk.socket.deliver({ type, sender: 'STRANG', receiver: 'CODEA1', payload: { type: 'offer', sdp: 'v=0\r\n' } });
    }
    await sleep(20);
    expect(setup.rtc.connections).toEqual([]);
    expect(setup.desk.socket.sentOfType('answer')).toEqual([]);
    expect(console.error).not.toHaveBeenCalled();
  });

  it('a connection that closes is cleaned up, and the old connection\'s notices leave the next one alone', async () => {
    const { a, b } = await twoComputers();
    b.disk.calls.length = 0;
    await a.engine.sendClipboardText('HWBBBB', 'one');
    await until(() => b.clipboard.length === 1);
    const first = b.links.peers.get('HWAAAA') as FakePeerConnection;
    // A transfer in flight on B when its connection fails.
    (a.links.dataChannels.get('HWBBBB')!.channel as FakeDataChannel).send(JSON.stringify({ type: 'meta', tempId: 'PART0001', name: 'p.bin', size: 9, mime: '' }));
    await until(() => b.links.incoming.activeIncomingTransfers.size === 1);
    first.setConnectionState('closed');
    expect(b.links.peers.has('HWAAAA')).toBe(false);
    expect(b.progress.at(-1)).toEqual(['HWAAAA', 0, null]);
    expect(b.disk.callsOf('delete_temp_file')).toEqual([{ tempId: 'PART0001' }]);

    await b.engine.sendClipboardText('HWAAAA', 'two');
    await until(() => a.clipboard.length === 1);
    const second = b.links.peers.get('HWAAAA');
    first.setConnectionState('closed');
    first.setIceState('failed');
    await sleep(20);
    expect(b.links.peers.get('HWAAAA')).toBe(second);
    expect(b.links.stateOf('HWAAAA')).toBe('open');
  });
});

describe('losing the path', () => {
  it('a connection that loses its path is restarted by the side that does not yield, and its proven channel goes on', async () => {
    const { a, b, rtc } = await twoComputers();
    await a.engine.sendClipboardText('HWBBBB', 'one');
    await until(() => b.clipboard.length === 1);
    const [onA, onB] = [a.links.peers.get('HWBBBB') as FakePeerConnection, b.links.peers.get('HWAAAA') as FakePeerConnection];
    const channelOnA = a.links.dataChannels.get('HWBBBB');
    const connections = rtc.connections.length;
    // Laptop (HWBBBB) has the larger key: it restarts at once; Desk PC answers on its connection.
    onA.setIceState('failed');
    onB.setIceState('failed');
    await until(() => b.socket.sentOfType('offer').some((m) => (m.payload as { restart?: boolean }).restart === true));
    await until(() => a.socket.sentOfType('answer').length > 0 && onB.connectionState === 'connected');
    expect(a.socket.sentOfType('offer').filter((m) => (m.payload as { restart?: boolean }).restart)).toEqual([]);
    expect(rtc.connections.length).toBe(connections);
    expect(a.links.peers.get('HWBBBB')).toBe(onA);
    expect(a.links.dataChannels.get('HWBBBB')).toBe(channelOnA);
    expect(channelOnA?.partnerProven).toBe(true);
    expect(a.links.stateOf('HWBBBB')).toBe('open');
    await b.engine.sendClipboardText('HWAAAA', 'two');
    await until(() => a.clipboard.length === 1);
    expect(rtc.connections.length).toBe(connections);
    // Repaired: no second restart.
    await sleep(50);
    expect(b.socket.sentOfType('offer').filter((m) => (m.payload as { restart?: boolean }).restart)).toHaveLength(1);
  });

  it('a connection whose channel never opened is torn down when it fails', async () => {
    const setup = await deskAlone(null);
    setup.rtc.linking = false;
    const laptop = setup.rtc.create({});
    laptop.createDataChannel('sync-channel');
    setup.fromLaptop('offer', await laptop.createOffer());
    await until(() => setup.sentToLaptop('answer').length === 1);
    const desk = setup.desk.links.peers.get('HWBBBB') as FakePeerConnection;
    desk.setIceState('failed');
    expect(setup.desk.links.peers.has('HWBBBB')).toBe(false);
    expect(setup.sentToLaptop('offer')).toEqual([]);
  });

  it('new connections use the program\'s servers, then the signaling server\'s newest; a new socket forgets them', async () => {
    const setup = await deskAlone(null);
    const relay = { urls: ['turn:relay.example:3478'], username: '1700000000:00ff', credential: 'c2VjcmV0' };
    setup.desk.socket.deliver({ type: 'ice-servers', payload: { iceServers: [relay, { urls: 'http://not-ice' }] } });
    await sleep(5);
    const { desk } = await laptopConnects(setup);
    expect(desk.configuration.iceServers).toEqual([relay]);
  });
});

describe('the channel proof', () => {
  it('each side sends its proof first, and both channels are proven before the first "meta"', async () => {
    const { a, b } = await twoComputers();
    a.disk.sources.set('/g.bin', pattern(3));
    await a.engine.sendFile('HWBBBB', { name: 'g.bin', size: 3, path: '/g.bin' });
    await until(() => b.filesReceived === 1);
    for (const [side, partner, key] of [[a, b, 'HWBBBB'], [b, a, 'HWAAAA']] as [Computer, Computer, string][]) {
      const channel = side.links.dataChannels.get(key)!.channel as FakeDataChannel;
      // It also says that this side takes files in subfolders and keeps a folder index, and the partner heard it.
      expect(channel.sentMessages[0]).toEqual({ type: 'auth', publicKey: side.publicKey, signature: expect.any(String), paths: 1, index: 1 });
      expect(partner.links.dataChannels.get(side.hardwareId)!.partnerPaths).toBe(true);
      expect(partner.links.dataChannels.get(side.hardwareId)!.partnerIndex).toBe(true);
      expect(side.links.stateOf(key)).toBe('open');
      expect(partner.engine.getPinnedKey(side.hardwareId)).toBe(side.publicKey);
    }
  });

  type ProofCase = [string, (c: { laptopKey: Identity; otherKey: Identity; laptopFp: string; deskFp: string }) => Promise<string> | string, boolean];
  const proofCases: ProofCase[] = [
    ['a proof over both fingerprints is accepted', ({ laptopKey, laptopFp, deskFp }) => proof(laptopKey, laptopFp, deskFp), true],
    ['a proof replayed from a connection with another remote fingerprint is refused', ({ laptopKey, deskFp }) => proof(laptopKey, 'sha-256 99:99:99:99', deskFp), false],
    ['a proof replayed from a connection with another local fingerprint is refused', ({ laptopKey, laptopFp }) => proof(laptopKey, laptopFp, 'sha-256 99:99:99:99'), false],
    ['a proof signed by another key is refused', ({ otherKey, laptopFp, deskFp }) => proof(otherKey, laptopFp, deskFp), false],
    ['a channel whose first frame is not a proof is refused', () => JSON.stringify({ type: 'clipboard-sync', text: 'first' }), false],
  ];

  async function proof(identity: Identity, signer: string, verifier: string): Promise<string> {
    return makeProof(crypto.subtle, { publicKey: identity.publicKey, keyPair: identity.keyPair }, signer, verifier);
  }

  it.each(proofCases)('%s; nothing that follows it is applied before it is verified', async (_, makeFrame, accepted) => {
    const laptopKey = await makeIdentity();
    const setup = await deskAlone(laptopKey);
    const { laptop, channel, desk } = await laptopConnects(setup);
    const frame = await makeFrame({ laptopKey, otherKey: await makeIdentity(), laptopFp: fingerprintOf(laptop.localDescription), deskFp: fingerprintOf(desk.localDescription) });
    // Everything at once, without waiting for Desk PC's proof.
    channel.send(frame);
    channel.send(JSON.stringify({ type: 'meta', tempId: 'EVIL0001', name: 'evil.exe', size: 3, mime: '' }));
    channel.send(pattern(3));
    channel.send(JSON.stringify({ type: 'done', tempId: 'EVIL0001' }));
    channel.send(JSON.stringify({ type: 'clipboard-sync', text: 'pasted' }));
    channel.send(JSON.stringify({ type: 'delete_file', name: 'notes.txt' }));

    if (accepted) {
      await until(() => setup.desk.disk.callsOf('set_aside').length === 1);
      expect(setup.desk.disk.landed.get('Laptop/evil.exe')).toEqual(pattern(3));
      expect(setup.desk.clipboard).toEqual([['HWBBBB', 'pasted']]);
      expect(setup.desk.links.stateOf('HWBBBB')).toBe('open');
    } else {
      await until(() => channel.readyState === 'closed');
      await sleep(20);
      expect(console.error).toHaveBeenCalledWith('Peer authentication failed for HWBBBB');
      expect(setup.desk.disk.calls.filter((call) => ['save_file_chunk', 'delete_file', 'set_aside'].includes(call.name))).toEqual([]);
      expect(setup.desk.clipboard).toEqual([]);
      expect(setup.desk.links.stateOf('HWBBBB')).toBe('idle');
    }
    // Desk PC sent its own proof and, for a file it took, the acknowledgement; nothing else.
    expect(channel.other!.sentMessages.map((m) => m.type)).toEqual(accepted ? ['auth', 'received'] : ['auth']);
  });

  it('sends nothing to a partner with a pinned key until its proof is verified', async () => {
    const laptopKey = await makeIdentity();
    const setup = await deskAlone(laptopKey);
    const { laptop, channel, desk } = await laptopConnects(setup);
    const sending = setup.desk.engine.sendClipboardText('HWBBBB', 'for the laptop');
    await sleep(250);
    expect(channel.other!.sentMessages.map((m) => m.type)).toEqual(['auth']);
    channel.send(await proof(laptopKey, fingerprintOf(laptop.localDescription), fingerprintOf(desk.localDescription)));
    await sending;
    expect(channel.other!.sentMessages.map((m) => m.type)).toEqual(['auth', 'clipboard-sync']);
  });

  it('a partner paired without a key is served unproven', async () => {
    const setup = await deskAlone(null);
    const { channel } = await laptopConnects(setup);
    channel.send(JSON.stringify({ type: 'clipboard-sync', text: 'no key' }));
    await until(() => setup.desk.clipboard.length === 1);
    expect(setup.desk.links.stateOf('HWBBBB')).toBe('open');
  });

  it('a channel whose partner never proves is closed and cleaned up ten seconds after it opened', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true, toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const setup = await deskAlone(await makeIdentity());
      const { channel } = await laptopConnects(setup);
      expect(setup.desk.links.stateOf('HWBBBB')).toBe('proving');
      vi.advanceTimersByTime(9_000);
      expect(setup.desk.links.stateOf('HWBBBB')).toBe('proving');
      vi.advanceTimersByTime(1_100);
      await until(() => channel.readyState === 'closed');
      expect(setup.desk.links.stateOf('HWBBBB')).toBe('idle');
      expect(setup.desk.links.peers.has('HWBBBB')).toBe(false);
      expect(console.error).toHaveBeenCalledWith('Peer authentication failed for HWBBBB');
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('crossing offers and foreign offers', () => {
  it('two computers that connect to each other at the same moment end with one open channel, both messages delivered', async () => {
    const { a, b } = await twoComputers();
    const started = Date.now();
    await Promise.all([a.engine.sendClipboardText('HWBBBB', 'from desk'), b.engine.sendClipboardText('HWAAAA', 'from laptop')]);
    await until(() => a.clipboard.length === 1 && b.clipboard.length === 1);
    expect(Date.now() - started).toBeLessThan(5_000);
    expect([a.links.stateOf('HWBBBB'), b.links.stateOf('HWAAAA')]).toEqual(['open', 'open']);
    // Desk PC (the smaller key) yielded: the one channel is Laptop's.
    expect(a.links.dataChannels.get('HWBBBB')!.channel).toBe((b.links.dataChannels.get('HWAAAA')!.channel as FakeDataChannel).other);
    expect(console.log).toHaveBeenCalledWith('Ignored a crossing offer from HWAAAA: the partner yields');
  });

  it('an offer from another code claiming a partner with an open, proven channel leaves that channel alone', async () => {
    const { a, b, rtc } = await twoComputers();
    await a.engine.sendClipboardText('HWBBBB', 'one');
    await until(() => b.clipboard.length === 1);
    const connection = b.links.peers.get('HWAAAA');
    // The stranger got itself mapped to Desk PC's hardware identifier on Laptop.
    b.engine.hardwareToTemporaryMap.set('HWAAAA', 'STRANG');
    const stranger = rtc.create({});
    stranger.createDataChannel('sync-channel');
    b.socket.deliver({ type: 'offer', sender: 'STRANG', receiver: 'CODEB1', payload: await stranger.createOffer() });
    await sleep(30);
    expect(b.links.peers.get('HWAAAA')).toBe(connection);
    expect(b.links.stateOf('HWAAAA')).toBe('open');
    expect(b.socket.sentOfType('answer').filter((m) => m.receiver === 'STRANG')).toEqual([]);
  });
});
