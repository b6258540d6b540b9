import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { bundleFilesOf, missingOf } from './bundles';
import { DirectLinks, type BundleEntry, type DirectEvent, type DirectHost } from './direct-road';
import type { HostCommands } from '../host/commands';
import { receivingSide } from '../peers/receiving-side';
import { fileKey, type PathFile } from './files';
import { OutgoingTransfers } from './outgoing';
import { globalTimers, memoryStorage, type DataChannelLike, type Seams } from '../seams';
import { fakeBook, noConnection, quietEvents } from '../testing/transfer-ports';
import type { TransferEnd } from './endings';

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const MiB = 1024 * 1024;

interface Scenario {
  /** Positions the receiver's host does not store (their bytes arrived damaged). */
  damaged?: number[];
  /** The link breaks after this many files. */
  cutAfter?: number;
  /** The sender's host cannot reach the listener. */
  unreachable?: boolean;
  /** The receiver is an older program: it ignores "bundle". */
  oldReceiver?: boolean;
  /** The receiver does not say that it takes two bundles at once. */
  oneBundleAtATime?: boolean;
  /** Each link ends only when the test ends it (`endLink`), oldest first. */
  heldLinks?: boolean;
}

/**
 * A sender and a receiver joined by a channel that delivers each frame on the next turn, and
 * by a stand-in for the two hosts' direct link that stores a bundle's files as the scenario says.
 * `arrivals` names each file stored on the receiver with the road it took.
 */
function pairOfPartners(scenario: Scenario = {}) {
  const arrivals: string[] = [];
  const frames: Record<string, unknown>[] = [];
  /** The receiver's frames to the sender. */
  const answers: Record<string, unknown>[] = [];
  const ends: TransferEnd[] = [];
  const recentKeys: string[] = [];
  const onFileReceived = vi.fn();
  const listeners = new Map<string, { id: string; files: BundleEntry[] }>();
  let emitToReceiver: (event: DirectEvent) => void = () => {};
  let emitToSender: (event: DirectEvent) => void = () => {};
  const later = (run: () => void) => void setTimeout(run, 0);
  const held: (() => void)[] = [];
  const links = { open: 0, most: 0 };

  const receiverDirect: DirectHost = {
    listen: vi.fn(),
    send: vi.fn(),
    listenBundle: vi.fn(async (id: string, _address: string, files: BundleEntry[]) => {
      listeners.set(`token-${id}`, { id, files });
      return { port: 4000, fingerprint: 'f'.repeat(64), token: `token-${id}` };
    }),
    sendBundle: vi.fn(),
    cancel: vi.fn(async () => null),
    hash: vi.fn(),
    onEvent: (handler) => void (emitToReceiver = handler),
  };
  const senderDirect: DirectHost = {
    listen: vi.fn(),
    send: vi.fn(),
    listenBundle: vi.fn(),
    sendBundle: vi.fn(async ({ id, token, files }) => {
      links.most = Math.max(links.most, ++links.open);
      const end = () => {
        links.open -= 1;
        const listener = listeners.get(token)!;
        if (scenario.unreachable) return emitToSender({ type: 'failed', id, bytes: 0, error: 'Could not connect', connected: false });
        const cut = scenario.cutAfter !== undefined;
        const outcomes = listener.files.map((entry, index) => {
          if (cut && index >= scenario.cutAfter!) return null;
          if (scenario.damaged?.includes(index)) return { error: 'The file arrived damaged' };
          arrivals.push(`bundle ${entry.fileName}`);
          return { path: `/sync/${entry.deviceFolder}/${entry.fileName}` };
        });
        const bytes = files.reduce((sum: number, file: { size: number }) => sum + file.size, 0);
        emitToReceiver({ type: cut ? 'failed' : 'received', id: listener.id, bytes, files: outcomes, ...(cut && { error: 'cut' }) });
        emitToSender(cut ? { type: 'failed', id, bytes, error: 'cut', connected: true } : { type: 'sent', id, bytes });
      };
      if (scenario.heldLinks) held.push(end);
      else later(end);
      return null;
    }),
    cancel: vi.fn(async () => null),
    // The channel road's hash of a sent file: none, so that the receiver takes the file as it comes.
    hash: vi.fn(async (id: string) => {
      later(() => emitToSender({ type: 'hashed', id, bytes: 0 }));
      return null;
    }),
    onEvent: (handler) => void (emitToSender = handler),
  };

  const receiverHost = {
    saveFileChunk: vi.fn(async (a: { fileName: string; isLast: boolean }) => {
      if (a.isLast) arrivals.push(`channel ${a.fileName}`);
      return a.isLast ? `/sync/Desk/${a.fileName}` : 'Chunk saved';
    }),
    deleteTempFile: vi.fn(async () => null),
    getFolderRoom: vi.fn(async () => ({ temp: { disk: 'home', free: 100 * 1024 * MiB }, folder: { disk: 'home', free: 100 * 1024 * MiB } })),
  } as unknown as HostCommands;

  // Frames of the receiver to the sender, as the sender's own receiving side hands them on.
  const toSender = {
    send: (frame: string) => later(() => {
      const message = JSON.parse(frame);
      answers.push(message);
      if (scenario.oneBundleAtATime) delete message.bundles;
      if (message.type === 'direct') outgoing.answered('HWLAPTOP', message.tempId, message);
      if (message.type === 'received') outgoing.acknowledged('HWLAPTOP', message.tempId, message.missing);
    }),
  } as unknown as DataChannelLike;
  const pair = async () => ({ local: '10.0.0.1', remote: '10.0.0.2' });
  const { incoming, bundles, router } = receivingSide({
    book: fakeBook({ HWDESK: 'Desk' }, 'Laptop', () => 'Desk'),
    events: quietEvents({ fileReceived: onFileReceived, error: () => true, ended: (end) => void ends.push(end) }),
    recent: { add: (key) => void recentKeys.push(key) },
    host: receiverHost,
    storage: memoryStorage(),
    links: { openChannel: () => toSender, pairOf: pair },
    direct: new DirectLinks(receiverDirect),
    sender: { refused: () => {}, acknowledged: () => {}, answered: () => {} },
    connect: noConnection,
  });
  const toReceiver = {
    readyState: 'open',
    bufferedAmount: 0,
    send: (frame: string | Uint8Array) => {
      if (typeof frame === 'string') frames.push(JSON.parse(frame));
      if (scenario.oldReceiver && typeof frame === 'string' && JSON.parse(frame).type === 'bundle') return;
      const copy = typeof frame === 'string' ? frame : frame.slice().buffer;
      later(() => router.receive('HWDESK', copy));
    },
  } as unknown as DataChannelLike;
  const seams = { storage: memoryStorage(), timers: globalTimers, random: Math.random, alert: () => {} } as unknown as Seams;
  const outgoing = new OutgoingTransfers({
    book: fakeBook({ HWLAPTOP: 'Laptop' }, 'Desk', () => 'Laptop'),
    events: quietEvents({ ended: (end) => void ends.push(end) }),
    recent: { add: () => {} },
    host: { readFileChunk: async (_: string, offset: number, length: number) => new Uint8Array(Math.max(0, Math.min(length, 4 - offset))) } as unknown as HostCommands,
    seams,
    channels: { connectToPeer: async () => toReceiver, openChannel: () => toReceiver, pairOf: pair },
    direct: new DirectLinks(senderDirect, MiB),
  });

  const files = (count: number): PathFile[] =>
    Array.from({ length: count }, (_, i) => ({ name: `f${i}.bin`, size: 4, path: `/out/f${i}.bin`, inPartnerFolder: true }));
  /** Sends the files as the scanner does (all at once) and waits until every send is over. */
  const sendAll = async (list: PathFile[]) => {
    await vi.advanceTimersByTimeAsync(0);
    const sent = Promise.all(list.map((file) => outgoing.sendFile('HWLAPTOP', file)));
    await vi.runAllTimersAsync();
    await sent;
    await vi.runAllTimersAsync();
  };
  const types = () => frames.map((frame) => frame.type);
  const send = (file: PathFile) => outgoing.sendFile('HWLAPTOP', file);
  const receiverHostSays = (event: DirectEvent) => emitToReceiver(event);
  /** Ends the oldest link still open, and lets both sides take it in. */
  const endLink = async () => {
    held.shift()?.();
    for (let i = 0; i < 20; i++) await vi.advanceTimersByTimeAsync(1);
  };
  const bundlesOffered = () => frames.filter((frame) => frame.type === 'bundle') as { files: { name: string; path?: string; size: number }[] }[];
  return { answers, sendAll, send, receiverHostSays, endLink, links, bundlesOffered, files, arrivals, frames, types, recentKeys, onFileReceived, incoming, bundles: bundles!, router, receiverDirect, senderDirect, ends };
}

const sorted = (list: string[]) => [...list].sort();
const sortedBy = <T extends { name: string; road: string }>(list: T[]) => [...list].sort((a, b) => `${a.road}${a.name}`.localeCompare(`${b.road}${b.name}`));
const names = (count: number, road: string, except: number[] = []) =>
  Array.from({ length: count }, (_, i) => i).filter((i) => !except.includes(i)).map((i) => `${road} f${i}.bin`);

describe('a run of small files for one partner', () => {
  it('goes over one direct link, and the receiver takes it as one arrival', async () => {
    const p = pairOfPartners();
    await p.sendAll(p.files(10));
    expect(sorted(p.arrivals)).toEqual(sorted(names(10, 'bundle')));
    expect(p.types()).toEqual(['bundle']);
    expect(p.onFileReceived).toHaveBeenCalledTimes(1);
    // Each file is marked under the name it was stored as, so that the scanner does not send it back.
    expect(p.recentKeys).toEqual(expect.arrayContaining([fileKey('Desk', 'f0.bin', 4), fileKey('Desk', 'f9.bin', 4)]));
  });

  it.each<[string, Scenario, number[]]>([
    ['files the receiver did not store (damaged) follow one by one', { damaged: [3, 7] }, [3, 7]],
    ['files after a cut link follow one by one', { cutAfter: 4 }, [4, 5, 6, 7, 8, 9]],
    ['an unreachable listener sends every file one by one', { unreachable: true }, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]],
  ])('%s, and every file arrives once', async (_, scenario, byChannel) => {
    const p = pairOfPartners(scenario);
    await p.sendAll(p.files(10));
    expect(sorted(p.arrivals)).toEqual(sorted([...names(10, 'bundle', byChannel), ...byChannel.map((i) => `channel f${i}.bin`)]));
    expect(p.frames.filter((frame) => frame.type === 'meta').map((frame) => frame.name)).toEqual(byChannel.map((i) => `f${i}.bin`));
    // Each side tells of the part of the run that went as one transfer, and of each file that followed.
    const went = Array.from({ length: 10 }, (_, i) => i).filter((i) => !byChannel.includes(i));
    const run = went.length === 0 ? [] : [{ name: `f${went[0]}.bin`, files: went.length, size: 4 * went.length, road: 'direct' }];
    const single = byChannel.map((i) => ({ name: `f${i}.bin`, files: undefined, size: 4, road: 'channel' }));
    for (const direction of ['sent', 'received']) {
      const told = p.ends.filter((end) => end.direction === direction).map(({ name, files, size, road, ending }) => ({ name, files, size, road, ending }));
      expect(sortedBy(told), direction).toEqual(sortedBy([...run, ...single].map((end) => ({ ...end, ending: 'done' }))));
    }
  });

  it('goes one by one to an older receiver, which is not offered a bundle again on that channel, but still the direct road', async () => {
    const p = pairOfPartners({ oldReceiver: true });
    await p.sendAll(p.files(5));
    expect(sorted(p.arrivals)).toEqual(sorted(names(5, 'channel')));
    p.frames.length = 0;
    await p.sendAll(p.files(5));
    expect(p.types()).not.toContain('bundle');
    p.frames.length = 0;
    void p.send({ name: 'big.bin', size: 2 * MiB, path: '/out/big.bin', inPartnerFolder: true });
    await vi.advanceTimersByTimeAsync(5);
    expect(p.frames[0]).toEqual(expect.objectContaining({ type: 'meta', name: 'big.bin', direct: 1 }));
  });

  it('sends a file changed again before its run went out once, as it is now', async () => {
    const p = pairOfPartners();
    const list = p.files(5);
    await p.sendAll([...list, { ...list[0], size: 6 }]);
    const offered = p.frames.find((frame) => frame.type === 'bundle') as { files: { name: string; size: number }[] };
    expect(offered.files).toEqual([{ name: 'f0.bin', size: 6 }, ...list.slice(1).map(({ name, size }) => ({ name, size }))]);
    expect(sorted(p.arrivals)).toEqual(sorted(names(5, 'bundle')));
  });

  it('of fewer than four files goes one by one over the channel', async () => {
    const p = pairOfPartners();
    await p.sendAll(p.files(3));
    expect(sorted(p.arrivals)).toEqual(sorted(names(3, 'channel')));
    expect(p.types()).not.toContain('bundle');
  });
});

describe('runs of small files one after another', () => {
  const settle = async () => {
    for (let i = 0; i < 20; i++) await vi.advanceTimersByTimeAsync(1);
  };
  /** The two partners, once the sender's host has told the size from which a file goes alone. */
  const partners = async (scenario: Scenario) => {
    const p = pairOfPartners(scenario);
    await settle();
    return p;
  };
  const offeredNames = (bundle: { files: { name: string; path?: string }[] }) => bundle.files.map((file) => file.path ?? file.name);

  it('stream two links at once when the receiver takes two bundles, never more, and every file arrives once', async () => {
    const p = await partners({ heldLinks: true  });
    const sent = Promise.all(p.files(2500).map((file) => p.send(file)));
    await settle();
    // The second run is offered while the first one's link still carries its files.
    expect(p.bundlesOffered().map((bundle) => bundle.files.length)).toEqual([1000, 1000]);
    expect(p.links.open).toBe(2);
    await p.endLink();
    expect(p.bundlesOffered().map((bundle) => bundle.files.length)).toEqual([1000, 1000, 500]);
    await p.endLink();
    await p.endLink();
    await sent;
    expect(p.links.most).toBe(2);
    expect(sorted(p.arrivals)).toEqual(sorted(names(2500, 'bundle')));
    expect(p.types().filter((type) => type !== 'bundle')).toEqual([]);
  });

  it('go one after the other to a receiver that does not say it takes two at once', async () => {
    const p = await partners({ heldLinks: true, oneBundleAtATime: true  });
    const sent = Promise.all(p.files(1500).map((file) => p.send(file)));
    await settle();
    expect(p.bundlesOffered()).toHaveLength(1);
    await p.endLink();
    expect(p.bundlesOffered()).toHaveLength(2);
    await p.endLink();
    await sent;
    expect(p.links.most).toBe(1);
    expect(sorted(p.arrivals)).toEqual(sorted(names(1500, 'bundle')));
  });

  it('wait for the run before when they hold the same file, so that its last version lands last', async () => {
    const p = await partners({ heldLinks: true  });
    const first = p.files(1000);
    const sent = first.map((file) => p.send(file));
    await settle();
    expect(p.links.open).toBe(1);
    // Changed again while its run streams, with a few new files.
    const again = [{ ...first[0], size: 6 }, ...p.files(1003).slice(1000)];
    sent.push(...again.map((file) => p.send(file)));
    await settle();
    expect(p.bundlesOffered()).toHaveLength(1);
    await p.endLink();
    expect(offeredNames(p.bundlesOffered()[1])).toEqual(['f0.bin', 'f1000.bin', 'f1001.bin', 'f1002.bin']);
    expect(p.bundlesOffered()[1].files[0].size).toBe(6);
    await p.endLink();
    await Promise.all(sent);
  });

  it('send what a run did not deliver one by one, before anything queued after the runs', async () => {
    const p = await partners({ heldLinks: true, cutAfter: 998  });
    const sent = p.files(1005).map((file) => p.send(file));
    sent.push(p.send({ name: 'big.bin', size: 2 * MiB, path: '/out/big.bin', inPartnerFolder: true }));
    await settle();
    expect(p.links.open).toBe(2);
    // The second link (five files, none cut) ends first; the first leaves its last two files.
    const [first] = p.bundlesOffered();
    expect(first.files).toHaveLength(1000);
    await p.endLink();
    await p.endLink();
    await vi.runAllTimersAsync();
    await Promise.all(sent);
    // (The large file is offered the direct road first, then announced again for the channel.)
    const metas = new Set(p.frames.filter((frame) => frame.type === 'meta').map((frame) => frame.name));
    expect([...metas]).toEqual(['f998.bin', 'f999.bin', 'big.bin']);
    expect(sorted(p.arrivals.filter((arrival) => arrival.startsWith('channel f')))).toEqual(['channel f998.bin', 'channel f999.bin']);
    expect(p.arrivals.filter((arrival) => arrival.startsWith('bundle'))).toHaveLength(1003);
  });
});

describe('the receiver of a bundle', () => {
  const file = (name: unknown, size: unknown = 4) => ({ name, size });
  it.each<[string, unknown, boolean]>([
    ['plain names and sizes', [file('a.txt'), file('b.txt', 0), file('c', MiB)], true],
    ['no files', [], false],
    ['not a list', { 0: file('a') }, false],
    ['more than 1000 files', Array.from({ length: 1001 }, (_, i) => file(`f${i}`)), false],
    ['a file over 1 MiB', [file('a'), file('big', MiB + 1)], false],
    ['more than 64 MiB together', Array.from({ length: 65 }, (_, i) => file(`f${i}`, MiB)), false],
    ['a path for a name', [file('a'), file('../b')], false],
    ['the temporary folder\'s name', [file('.TEMP')], false],
    ['a name beginning with a dot', [file('a'), file('.bashrc')], false],
    ['a fractional size', [file('a', 1.5)], false],
    ['a missing name', [{ size: 4 }], false],
    ['one name twice', [file('a'), file('b'), file('a', 5)], false],
    ['relative paths', [{ name: 'c.txt', path: 'a/b/c.txt', size: 4 }, { name: 'c.txt', path: 'a/c.txt', size: 4 }], true],
    ['one path twice', [{ name: 'c', path: 'a/c', size: 4 }, { name: 'c', path: 'a/c', size: 5 }], false],
    ['a path that leaves the folder', [file('a'), { name: 'x', path: 'a/../../x', size: 4 }], false],
  ])('%s: taken as offered: %s', (_, files, taken) => {
    expect(bundleFilesOf(files) !== undefined).toBe(taken);
  });

  it('takes a file in subfolders under its relative path', () => {
    expect(bundleFilesOf([{ name: 'c.txt', path: 'a/b/c.txt', size: 4 }])).toEqual([{ name: 'a/b/c.txt', size: 4 }]);
  });

  it.each<[unknown, number[] | undefined]>([
    [[], []],
    [[2, 0, 2], [0, 2]],
    [[3], undefined],
    [[-1], undefined],
    [['1'], undefined],
    [undefined, undefined],
  ])('reads the missing positions %j of three files as %j', (missing, expected) => {
    expect(missingOf(missing, 3)).toEqual(expected);
  });

  it('declines a bundle it may not take as offered, and the files follow one by one, each checked', async () => {
    const p = pairOfPartners();
    const list = p.files(5);
    list[2] = { ...list[2], name: '.versions' };
    await p.sendAll(list);
    expect(p.receiverDirect.listenBundle).not.toHaveBeenCalled();
    // The reserved name is refused on its own; the others arrive.
    expect(sorted(p.arrivals)).toEqual(sorted(names(5, 'channel', [2])));
  });

  it('takes two bundles of one partner at once, says so, and declines a third meanwhile', async () => {
    const p = pairOfPartners();
    const offer = (tempId: string) => p.router.receive('HWDESK', JSON.stringify({ type: 'bundle', tempId, files: ['a', 'b', 'c', 'd'].map((name) => file(name)) }));
    ['BUNDLE01', 'BUNDLE02', 'BUNDLE03'].forEach(offer);
    await vi.advanceTimersByTimeAsync(0);
    expect(p.receiverDirect.listenBundle).toHaveBeenCalledTimes(2);
    const direct = (tempId: string) => p.answers.find((answer) => answer.type === 'direct' && answer.tempId === tempId);
    expect(direct('BUNDLE01')).toMatchObject({ port: 4000, bundles: 2 });
    expect(direct('BUNDLE03')).toEqual({ type: 'direct', tempId: 'BUNDLE03' });
    // Once one of them has landed, the next is taken.
    const [[linkId]] = vi.mocked(p.receiverDirect.listenBundle).mock.calls;
    p.receiverHostSays({ type: 'received', id: linkId, bytes: 16, files: ['a', 'b', 'c', 'd'].map((name) => ({ path: `/sync/Desk/${name}` })) });
    await vi.advanceTimersByTimeAsync(0);
    offer('BUNDLE04');
    await vi.advanceTimersByTimeAsync(0);
    expect(p.receiverDirect.listenBundle).toHaveBeenCalledTimes(3);
  });

  it('keeps the scanner off the folder while the files land, also when the partner\'s channel goes meanwhile', async () => {
    const p = pairOfPartners();
    p.router.receive('HWDESK', JSON.stringify({ type: 'bundle', tempId: 'BUNDLE01', files: [file('a'), file('b'), file('c'), file('d')] }));
    await vi.advanceTimersByTimeAsync(0);
    expect(p.receiverDirect.listenBundle).toHaveBeenCalled();
    expect(p.bundles.isLandingIn('desk')).toBe(true);
    p.incoming.dropPartner('HWDESK');
    await vi.runAllTimersAsync();
    expect(p.bundles.isLandingIn('Desk')).toBe(true);
    // The link ends after two files, one of them under a numbered name: both names are remembered.
    const [[linkId]] = vi.mocked(p.receiverDirect.listenBundle).mock.calls;
    p.receiverHostSays({ type: 'failed', id: linkId, bytes: 8, error: 'broken', files: [{ path: '/sync/Desk/a' }, { path: '/sync/Desk/b (2)' }, null, null] });
    await vi.runAllTimersAsync();
    expect(p.bundles.isLandingIn('Desk')).toBe(false);
    expect(p.recentKeys).toEqual(expect.arrayContaining([fileKey('Desk', 'a', 4), fileKey('Desk', 'b (2)', 4)]));
    expect(p.onFileReceived).toHaveBeenCalledTimes(1);
  });
});
