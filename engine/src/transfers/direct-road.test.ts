import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DirectLinks, directPairOf, type DirectEvent, type DirectHost } from './direct-road';
import type { HostCommands } from '../host/commands';
import { receivingSide } from '../peers/receiving-side';
import { FREE_SPACE_MARGIN } from '../protocol';
import { OutgoingTransfers } from './outgoing';
import { globalTimers, memoryStorage, type DataChannelLike, type Seams } from '../seams';
import { fakeBook, noConnection, quietEvents } from '../testing/transfer-ports';
import type { ReceiverLinks } from './ports';

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('the selected candidate pair', () => {
  const stats = (local: Record<string, unknown>, remote: Record<string, unknown>, selected = 'P') => [
    { id: 'T', type: 'transport', selectedCandidatePairId: selected },
    { id: 'P', type: 'candidate-pair', localCandidateId: 'L', remoteCandidateId: 'R' },
    { id: 'L', type: 'local-candidate', ...local },
    { id: 'R', type: 'remote-candidate', ...remote },
  ];
  const host = (address: string) => ({ candidateType: 'host', address });
  it.each([
    ['host to host', stats(host('10.0.0.1'), host('10.0.0.2')), { local: '10.0.0.1', remote: '10.0.0.2' }],
    ['host to prflx', stats(host('10.0.0.1'), { candidateType: 'prflx', address: '10.0.0.9' }), { local: '10.0.0.1', remote: '10.0.0.9' }],
    ['IPv6 outside link-local', stats(host('2001:db8::1'), host('2001:db8::2')), { local: '2001:db8::1', remote: '2001:db8::2' }],
    ['"ip" where "address" is missing', stats({ candidateType: 'host', ip: '10.0.0.1' }, { candidateType: 'host', ip: '10.0.0.2' }), { local: '10.0.0.1', remote: '10.0.0.2' }],
    ['a relayed pair', stats({ candidateType: 'relay', address: '10.0.0.1' }, host('10.0.0.2')), undefined],
    ['a server-reflexive remote', stats(host('10.0.0.1'), { candidateType: 'srflx', address: '10.0.0.2' }), undefined],
    ['IPv6 link-local on either side', stats(host('fe80::1'), host('2001:db8::2')), undefined],
    ['link-local at the end of fe80::/10', stats(host('2001:db8::1'), host('FEBF::2')), undefined],
    ['an mDNS name for the remote', stats(host('10.0.0.1'), host('0b6a3c1e.local')), undefined],
    ['an IPv4-mapped IPv6 address', stats(host('::ffff:10.0.0.1'), host('10.0.0.2')), { local: '::ffff:10.0.0.1', remote: '10.0.0.2' }],
    // The receiver's host listens on the local address: never on every address.
    ...['0.0.0.0', '::', '0:0:0:0:0:0:0:0', '::ffff:0.0.0.0', '0.1.2.3', '224.0.0.1', '255.255.255.255', 'ff02::1', '10.0.0.256', '', 'fe80::1%eth0']
      .map((address): [string, ReturnType<typeof stats>, undefined] => [`the local address ${JSON.stringify(address)}`, stats(host(address), host('10.0.0.2')), undefined]),
    ['no local address', stats({ candidateType: 'host' }, host('10.0.0.2')), undefined],
    ['a wildcard remote', stats(host('10.0.0.1'), host('::')), undefined],
    ['no selected pair', stats(host('10.0.0.1'), host('10.0.0.2'), 'missing'), undefined],
  ])('%s', (_, report, expected) => {
    expect(directPairOf(report)).toEqual(expected);
  });
});

const SHA_A = 'a'.repeat(64);
const FOUR_ZEROS_SHA = 'df3f619804a92fdb4057192dc43dd748ea778adc52bc498ce80524c014b81119';
const SHA_B = 'b'.repeat(64);

// A receiver whose host has the direct link: the test plays the link's events and the hashes.
function receiver() {
  let emit: (event: DirectEvent) => void = () => {};
  const order: string[] = [];
  const hashes = new Map<string, string>();
  const direct: DirectHost = {
    listen: vi.fn(async () => ({ port: 4000, fingerprint: 'f'.repeat(64), token: 'token' })),
    send: vi.fn(async () => null),
    listenBundle: vi.fn(async () => ({ port: 4001, fingerprint: 'f'.repeat(64), token: 'token' })),
    sendBundle: vi.fn(),
    cancel: vi.fn(async (id: string) => {
      order.push(`cancel ${id}`);
      return null;
    }),
    hash: vi.fn(async (id: string, target: { filePath: string } | { tempId: string }) => {
      queueMicrotask(() => emit({ type: 'hashed', id, bytes: 4, sha256: hashes.get('tempId' in target ? target.tempId : '') }));
      return null;
    }),
    onEvent: (handler) => void (emit = handler),
  };
  const host = {
    saveFileChunk: vi.fn(async (a: { tempId: string; fileName: string; isFirst: boolean; isLast: boolean }) => {
      order.push(a.isLast ? `land ${a.fileName}` : `write ${a.tempId}${a.isFirst ? ' first' : ''}`);
      return a.isLast ? `/sync/A/${a.fileName}` : 'Chunk saved';
    }),
    deleteTempFile: vi.fn(async (tempId: string) => {
      order.push(`delete ${tempId}`);
      return null;
    }),
    getFolderRoom: vi.fn(async () => null),
  } as unknown as HostCommands;
  const notices: string[] = [];
  const toPartner: unknown[] = [];
  const events = quietEvents({ error: (text: string) => { notices.push(text); return true; } });
  const links = {
    openChannel: () => ({ send: (frame: string) => void toPartner.push(JSON.parse(frame)) }) as unknown as DataChannelLike,
    pairOf: async () => ({ local: '10.0.0.1', remote: '10.0.0.2' }),
  };
  const side = (receiverLinks: ReceiverLinks) => receivingSide({
    book: fakeBook({ HWAAAA: 'A' }), events, recent: { add: () => {} }, host, storage: memoryStorage(), links: receiverLinks, direct: new DirectLinks(direct),
    sender: { refused: () => {}, acknowledged: () => {}, answered: () => {} }, connect: noConnection,
  });
  const r = {
    ...side(links), host, emit: (event: DirectEvent) => emit(event), hashes, order, notices, toPartner, direct, side,
    text: (message: object) => r.router.receive('HWAAAA', JSON.stringify(message)),
    // Two frames, so that the file is written to its temporary file as it comes (a file of one
    // frame is held for "done" and hashed in the page).
    bytes: (n: number, frames = n > 1 ? 2 : 1) => {
      if (frames === 1) return r.router.receive('HWAAAA', new Uint8Array(n).buffer);
      r.router.receive('HWAAAA', new Uint8Array(1).buffer);
      r.router.receive('HWAAAA', new Uint8Array(n - 1).buffer);
    },
    settled: () => new Promise((resolve) => setTimeout(resolve, 10)),
  };
  return r;
}

type Receiver = ReturnType<typeof receiver>;
const meta = (direct?: boolean) => ({ type: 'meta', tempId: 'FILE0001', name: 'f.bin', size: 4, mime: '', ...(direct && { direct: 1 }) });
const received = (r: Receiver, bytes: number, sha256: string) => r.emit({ type: 'received', id: 'FILE0001', bytes, sha256 });

describe('the receiver keeps a file only when its count and hash agree with the sender\'s', () => {
  const DAMAGED = 'Did not keep "f.bin" from "A": it arrived damaged (its contents differ from what was sent).';
  it.each<[string, (r: Receiver) => Promise<void>, boolean]>([
    ['direct: equal hash and count', async (r) => { received(r, 4, SHA_A); r.text({ type: 'done', tempId: 'FILE0001', sha256: SHA_A }); }, true],
    ['direct: "done" before the link\'s end', async (r) => { r.text({ type: 'done', tempId: 'FILE0001', sha256: SHA_A }); await r.settled(); received(r, 4, SHA_A); }, true],
    ['direct: another hash', async (r) => { received(r, 4, SHA_B); r.text({ type: 'done', tempId: 'FILE0001', sha256: SHA_A }); }, false],
    ['direct: another count', async (r) => { received(r, 3, SHA_A); r.text({ type: 'done', tempId: 'FILE0001', sha256: SHA_A }); }, false],
    ['direct: the link failed', async (r) => { r.emit({ type: 'failed', id: 'FILE0001', bytes: 0, error: 'cut' }); r.text({ type: 'done', tempId: 'FILE0001', sha256: SHA_A }); }, false],
  ])('%s', async (_, play, kept) => {
    const r = receiver();
    r.text(meta(true));
    await vi.waitFor(() => expect(r.toPartner).toEqual([{ type: 'direct', tempId: 'FILE0001', port: 4000, fingerprint: 'f'.repeat(64), token: 'token' }]));
    await play(r);
    await r.settled();
    expect(r.order.includes('land f.bin')).toBe(kept);
    expect(r.notices).toEqual(kept ? [] : [DAMAGED]);
    if (!kept) expect(r.order.slice(-2)).toEqual(['cancel FILE0001', 'delete FILE0001']);
  });

  it.each<[string, string | undefined, number, boolean, number?]>([
    ['channel: equal hash', SHA_A, 4, true],
    ['channel: another hash', SHA_B, 4, false],
    ['channel: fewer bytes than announced', SHA_A, 3, false],
    ['channel: a sender without the member', undefined, 4, true],
    ['channel, one frame: equal hash', FOUR_ZEROS_SHA, 4, true, 1],
    ['channel, one frame: another hash', SHA_A, 4, false, 1],
  ])('%s', async (_, sent, count, kept, frames) => {
    const r = receiver();
    r.hashes.set('FILE0001', SHA_A);
    r.text(meta());
    r.bytes(count, frames);
    r.text({ type: 'done', tempId: 'FILE0001', ...(sent && { sha256: sent }) });
    // The outcome waits for a hash, which may take a while on a loaded machine.
    await vi.waitFor(() => expect(r.order.includes('land f.bin') || r.notices.length > 0).toBe(true));
    await r.settled();
    expect(r.order.includes('land f.bin')).toBe(kept);
    expect(r.notices).toEqual(kept ? [] : [DAMAGED]);
  });
});

describe('falling back to the channel', () => {
  it('a second "meta" ends the link before the channel writes the temporary file from its start', async () => {
    const r = receiver();
    r.text(meta(true));
    await vi.waitFor(() => expect(r.toPartner).toHaveLength(1));
    r.text(meta());
    r.bytes(4);
    r.text({ type: 'done', tempId: 'FILE0001' });
    await vi.waitFor(() => expect(r.order).toContain('land f.bin'));
    expect(r.order).toEqual(['cancel FILE0001', 'write FILE0001 first', 'write FILE0001', 'land f.bin']);
  });

  it('a receiver whose pair does not allow the road says so at once', async () => {
    const r = receiver();
    const { router } = r.side({ openChannel: () => ({ send: (frame: string) => void r.toPartner.push(JSON.parse(frame)) }) as unknown as DataChannelLike, pairOf: async () => undefined });
    router.receive('HWAAAA', JSON.stringify(meta(true)));
    await vi.waitFor(() => expect(r.toPartner).toEqual([{ type: 'direct', tempId: 'FILE0001' }]));
    expect(r.direct.listen).not.toHaveBeenCalled();
  });
});

// A sender whose partner answers "direct" with a listener; the test decides how the link ends
// ("silent": the host never tells, as of a link it was told to cancel).
function sender(linkEnds: DirectEvent['type'] | 'no answer' | 'silent', minBytes = 0) {
  let emit: (event: DirectEvent) => void = () => {};
  const frames: unknown[] = [];
  const direct: DirectHost = {
    listen: vi.fn(),
    send: vi.fn(async ({ id }: { id: string }) => {
      const end = linkEnds === 'sent' ? { sha256: SHA_A, bytes: 4 } : { bytes: 0, error: 'cut', connected: true };
      if (linkEnds !== 'silent') setTimeout(() => emit({ type: linkEnds as DirectEvent['type'], id, ...end }), 1);
      return null;
    }),
    listenBundle: vi.fn(),
    sendBundle: vi.fn(),
    cancel: vi.fn(async () => null),
    hash: vi.fn(async (id: string) => {
      setTimeout(() => emit({ type: 'hashed', id, bytes: 4, sha256: SHA_B }), 1);
      return null;
    }),
    onEvent: (handler) => void (emit = handler),
  };
  const host = {
    copyFileLocally: async () => '/sync/B/f.bin',
    readFileChunk: async (_: string, offset: number, length: number) => new Uint8Array(Math.max(0, Math.min(length, 4 - offset))),
  } as unknown as HostCommands;
  const channel = {
    readyState: 'open',
    bufferedAmount: 0,
    send: (frame: unknown) => {
      const message = typeof frame === 'string' ? JSON.parse(frame) : { bytes: (frame as Uint8Array).length };
      frames.push(message);
      if (message.type === 'meta' && message.direct && linkEnds !== 'no answer') {
        setTimeout(() => outgoing.answered('HWBBBB', message.tempId, { port: 4000, fingerprint: 'f'.repeat(64), token: 't' }), 1);
      }
    },
  } as unknown as DataChannelLike;
  const seams = { storage: memoryStorage(), timers: globalTimers, random: () => 0.5, alert: () => {} } as unknown as Seams;
  const channels = { connectToPeer: async () => channel, openChannel: () => channel, pairOf: async () => ({ local: '10.0.0.1', remote: '10.0.0.2' }) };
  const outgoing = new OutgoingTransfers({
    book: fakeBook({ HWBBBB: 'B' }), events: quietEvents(), recent: { add: () => {} }, host, seams, channels, direct: new DirectLinks(direct, minBytes),
  });
  const send = () => outgoing.sendFile('HWBBBB', { name: 'f.bin', size: 4, path: '/out/f.bin' });
  return { send, frames, direct, outgoing };
}

describe('the sender', () => {
  const metaOf = (direct: boolean) => ({ type: 'meta', tempId: expect.any(String), name: 'f.bin', size: 4, mime: '', ...(direct && { direct: 1 }) });
  it('sends the bytes over the link and "done" with the link\'s hash', async () => {
    const s = sender('sent');
    await s.send();
    expect(s.frames).toEqual([metaOf(true), { type: 'done', tempId: expect.any(String), sha256: SHA_A }]);
    expect(s.direct.send).toHaveBeenCalledWith(expect.objectContaining({ address: '10.0.0.2', port: 4000, filePath: '/out/f.bin', size: 4 }));
  });

  it('leaves a file smaller than the road\'s minimum to the channel, without offering the road', async () => {
    const s = sender('sent', 5);
    await s.send();
    expect(s.frames).toEqual([metaOf(false), { bytes: 4 }, { type: 'done', tempId: expect.any(String), sha256: SHA_B }]);
    expect(s.direct.send).not.toHaveBeenCalled();
  });

  it('a Cancel while the link goes ends the link and the send: no fallback to the channel, the partner told', async () => {
    const s = sender('silent');
    const sent = s.send();
    await vi.waitFor(() => expect(s.direct.send).toHaveBeenCalled());
    expect(s.outgoing.stopSend('HWBBBB', 'cancel')).toBe(true);
    await sent;
    const [{ tempId }] = s.frames as { tempId: string }[];
    expect(s.frames).toEqual([metaOf(true), { type: 'cancel', tempId }, { type: 'abort', tempId }]);
    expect(s.direct.cancel).toHaveBeenCalledWith(`out-${tempId}`);
  });

  it.each<['failed' | 'no answer']>([['failed'], ['no answer']])('falls back to the channel from the first byte when the link %s', async (end) => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    try {
      const s = sender(end);
      const sent = s.send();
      await vi.runAllTimersAsync();
      await sent;
      expect(s.frames).toEqual([metaOf(true), metaOf(false), { bytes: 4 }, { type: 'done', tempId: expect.any(String), sha256: SHA_B }]);
      if (end === 'no answer') {
        // A receiver that does not know the road is not offered it again on that channel.
        s.frames.length = 0;
        const again = s.send();
        await vi.runAllTimersAsync();
        await again;
        expect(s.frames).toEqual([metaOf(false), { bytes: 4 }, { type: 'done', tempId: expect.any(String), sha256: SHA_B }]);
      }
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('the room a file over the direct link takes on the disk', () => {
  // Room for 2500 bytes besides the margin, on a disk that the test does not fill.
  function tight() {
    const r = receiver();
    const disk = { disk: 'home', free: FREE_SPACE_MARGIN + 2500 };
    r.host.getFolderRoom = vi.fn(async () => ({ temp: disk, folder: disk }));
    let now = 0;
    r.incoming.now = () => now;
    /** A file of `size` bytes over the channel, 1.1 s after the last: whether it was let in. */
    const fits = async (tempId: string, size: number) => {
      now += 1100;
      r.text({ type: 'meta', tempId, name: `${tempId}.bin`, size, mime: '' });
      await r.settled();
      return !r.toPartner.some((frame) => (frame as { type: string; tempId: string }).type === 'refuse' && (frame as { tempId: string }).tempId === tempId);
    };
    return { r, fits };
  }

  it.each<[string, (r: Receiver) => void]>([
    ['is stored', (r) => { received(r, 2000, SHA_A); r.text({ type: 'done', tempId: 'FILE0001', sha256: SHA_A }); }],
    ['fails and its "done" comes', (r) => { r.emit({ type: 'failed', id: 'FILE0001', bytes: 0, error: 'cut' }); r.text({ type: 'done', tempId: 'FILE0001', sha256: SHA_A }); }],
  ])('is held until its link ends; then the link %s and frees it', async (_, end) => {
    const { r, fits } = tight();
    r.text({ ...meta(true), size: 2000 });
    await r.settled();
    expect(r.direct.listen).toHaveBeenCalledWith('FILE0001', '10.0.0.1', 2000);
    expect(await fits('NEXT0001', 1000)).toBe(false);
    end(r);
    await r.settled();
    expect(await fits('NEXT0002', 1000)).toBe(true);
  });

  it('a bundle holds the room of all its files until its link ends', async () => {
    const { r, fits } = tight();
    r.text({ type: 'bundle', tempId: 'RUN00001', files: [{ name: 'a.txt', size: 1000 }, { name: 'b.txt', size: 1000 }] });
    await r.settled();
    expect(r.direct.listenBundle).toHaveBeenCalled();
    expect(await fits('NEXT0001', 1000)).toBe(false);
    const [[linkId]] = vi.mocked(r.direct.listenBundle).mock.calls;
    r.emit({ type: 'received', id: linkId, bytes: 2000, files: [{ path: '/sync/A/a.txt' }, { path: '/sync/A/b.txt' }] });
    await r.settled();
    expect(await fits('NEXT0002', 1000)).toBe(true);
  });
});

describe('a refused "meta"', () => {
  it('that offered the road is answered at once, so that the sender goes on over the channel', async () => {
    const r = receiver();
    r.text({ ...meta(true), name: '../escape' });
    expect(r.toPartner).toEqual([{ type: 'refuse', tempId: 'FILE0001', reason: 'bad-name' }, { type: 'direct', tempId: 'FILE0001' }]);
    expect(r.direct.listen).not.toHaveBeenCalled();
  });
});
