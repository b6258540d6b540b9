import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RecentlyProcessed } from '../recently-processed';
import { StorageKey } from '../protocol';
import { globalTimers } from '../seams';
import { pattern, twoComputers, type Computer } from '../testing/peer-rig';
import type { FakeDataChannel } from '../testing/fake-rtc';
import type { TransferEnd } from './endings';

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const until = (check: () => unknown, timeout = 3000) => vi.waitFor(() => expect(check()).toBeTruthy(), { timeout, interval: 5 });

/** The channel of `side` to its partner. */
const channelOf = (side: Computer, partnerKey: string) => side.links.dataChannels.get(partnerKey)!.channel as FakeDataChannel;

function source(side: Computer, path: string, content: Uint8Array) {
  side.disk.sources.set(path, content);
  return { name: path.split('/').pop()!, size: content.length, path };
}

/** Opens the channel between the two with a clipboard text, then forgets the progress reports so far. */
async function linkUp(a: Computer, b: Computer) {
  await a.engine.sendClipboardText(b.hardwareId, 'link up');
  await until(() => b.clipboard.length === 1);
  a.progress.length = b.progress.length = 0;
  b.clipboard.length = 0;
}

const settingsFor = (key: string, record: object) => ({ [StorageKey.deviceSettings]: JSON.stringify({ [key]: record }) });

describe('sending a file from a path', () => {
  it.each([
    // A file of one frame is written and finished by the final call alone.
    [0, [], [], 0],
    [1, [1], [], 1],
    [32768, [32768], [], 32768],
    [32769, [32768, 1], [[32768, true], [1, false]], 0],
  ] as const)('%i bytes go as "meta", frames of %j and "done", and land whole', async (size, frames, writes, last) => {
    const { a, b } = await twoComputers();
    const content = pattern(size);
    await a.engine.sendFile('HWBBBB', source(a, '/home/a/f.bin', content));
    await until(() => b.filesReceived === 1);

    const sent = channelOf(a, 'HWBBBB');
    const [auth, meta, done] = sent.sentMessages;
    expect(auth.type).toBe('auth');
    expect(Object.entries(meta)).toEqual([['type', 'meta'], ['tempId', expect.stringMatching(/^[0-9A-Z]{8}$/)], ['name', 'f.bin'], ['size', size], ['mime', '']]);
    expect(done).toEqual({ type: 'done', tempId: meta.tempId });
    expect(sent.sentBinaryLengths).toEqual(frames);

    expect(b.disk.saves).toEqual([
      ...writes.map(([chunk, isFirst]) => ({ tempId: meta.tempId, deviceFolder: 'Desk-PC', fileName: 'f.bin', chunk, isFirst, isLast: false })),
      { tempId: meta.tempId, deviceFolder: 'Desk-PC', fileName: 'f.bin', chunk: last, isFirst: last > 0, isLast: true },
    ]);
    expect(b.disk.landed.get('Desk-PC/f.bin')).toEqual(content);
    expect(a.disk.callsOf('copy_file_locally')).toEqual([{ sourcePath: '/home/a/f.bin', deviceFolder: 'Laptop', fileName: 'f.bin' }]);
    expect(a.engine.isRecentlyProcessed(`Laptop:f.bin:${size}`)).toBe(true);
    expect(b.engine.isRecentlyProcessed(`Desk-PC:f.bin:${size}`)).toBe(true);
    // The partner's word that it stored the file reaches the sender, by the path it was sent from.
    await until(() => a.delivered.length === 1);
    expect(a.delivered).toEqual([['HWBBBB', '/home/a/f.bin', true]]);
  });

  it('sends a file under the name its local copy took, marked before the copy lands and under that name', async () => {
    const { a, b } = await twoComputers();
    const marked: string[] = [];
    const recent = a.engine.recentlyProcessed;
    const add = recent.add.bind(recent);
    recent.add = (key) => { marked.push(key); add(key); };
    a.disk.keptAs = (args) => `/sync/${args.deviceFolder}/f (2).bin`;
    await a.engine.sendFile('HWBBBB', source(a, '/home/a/f.bin', pattern(10)));
    await until(() => b.filesReceived === 1);
    const meta = channelOf(a, 'HWBBBB').sentMessages.find((m) => m.type === 'meta');
    expect(meta?.name).toBe('f (2).bin');
    expect(marked).toEqual(['Laptop:f.bin:10', 'Laptop:f (2).bin:10', 'Laptop:f (2).bin:10']);
    expect(b.disk.landed.has('Desk-PC/f (2).bin')).toBe(true);
  });

  it('reports progress below 100 while it runs, 100 with no type at the end, on both sides', async () => {
    const { a, b } = await twoComputers();
    await linkUp(a, b);
    await a.engine.sendFile('HWBBBB', source(a, '/f.bin', pattern(80000)));
    await until(() => b.filesReceived === 1);
    expect(a.progress).toEqual([['HWBBBB', 0, 'sending'], ['HWBBBB', 41, 'sending'], ['HWBBBB', 82, 'sending'], ['HWBBBB', 99, 'sending'], ['HWBBBB', 100, null]]);
    expect(b.progress).toEqual([['HWAAAA', 0, 'receiving'], ['HWAAAA', 41, 'receiving'], ['HWAAAA', 82, 'receiving'], ['HWAAAA', 99, 'receiving'], ['HWAAAA', 100, null]]);
  });

  it('reports each progress value once, rising, and 100 only at the end', async () => {
    const { a, b } = await twoComputers();
    await linkUp(a, b);
    await a.engine.sendFile('HWBBBB', source(a, '/big.bin', pattern(32768 * 120)));
    await until(() => b.filesReceived === 1);
    for (const [side, type] of [[a, 'sending'], [b, 'receiving']] as const) {
      const during = side.progress.slice(0, -1);
      expect(during.every(([, , t]) => t === type)).toBe(true);
      const values = during.map(([, percent]) => percent);
      expect(values).toEqual([...new Set(values)].sort((x, y) => x - y));
      expect(values.at(-1)).toBe(99);
      expect(side.progress.at(-1)).toEqual([side === a ? 'HWBBBB' : 'HWAAAA', 100, null]);
    }
    // 120 pieces pass through the sender's few reused read buffers: each must arrive intact.
    expect(Buffer.compare(b.disk.landed.get('Desk-PC/big.bin')!, pattern(32768 * 120))).toBe(0);
  });

  it('sends files to one partner one after another, in call order, each intact', async () => {
    const { a, b } = await twoComputers();
    const files = [pattern(70000, 1), pattern(5, 2), pattern(40000, 3)].map((content, i) => source(a, `/f${i}.bin`, content));
    await Promise.all(files.map((file) => a.engine.sendFile('HWBBBB', file)));
    await until(() => b.filesReceived === 3);
    const order = channelOf(a, 'HWBBBB').sentMessages.filter((m) => m.type !== 'auth').map((m) => `${m.type} ${m.name ?? ''}`.trim());
    expect(order).toEqual(['meta f0.bin', 'done', 'meta f1.bin', 'done', 'meta f2.bin', 'done']);
    files.forEach((file, i) => expect(b.disk.landed.get(`Desk-PC/${file.name}`)).toEqual(a.disk.sources.get(`/f${i}.bin`)));
  });

  it('a callback that throws fails its own transfer at most; the next file to the partner still goes', async () => {
    const { a, b } = await twoComputers();
    const files = [pattern(10, 1), pattern(20, 2)].map((content, i) => source(a, `/t${i}.bin`, content));
    // The first file's start and failure reports both throw.
    let reports = 0;
    a.engine.onProgress = () => {
      if (++reports <= 2) throw new Error('the view broke');
    };
    a.engine.onErrorCallback = () => {
      throw new Error('the alert broke too');
    };
    await Promise.allSettled([a.engine.sendFile('HWBBBB', files[0]), a.engine.sendFile('HWBBBB', files[1])]);
    await until(() => b.disk.landed.has('Desk-PC/t1.bin'));
    expect(b.disk.landed.get('Desk-PC/t1.bin')).toEqual(pattern(20, 2));
  });

  it('a file that shrinks while it is read ends at the first empty read and completes shorter', async () => {
    const { a, b } = await twoComputers();
    const file = source(a, '/grow.bin', pattern(100000));
    a.disk.afterRead = (offset) => {
      if (offset === 0) a.disk.sources.set('/grow.bin', pattern(40000));
    };
    await a.engine.sendFile('HWBBBB', file);
    await until(() => b.filesReceived === 1);
    expect(channelOf(a, 'HWBBBB').sentBinaryLengths).toEqual([32768, 7232]);
    expect(b.disk.landed.get('Desk-PC/grow.bin')).toEqual(pattern(40000));
    expect(a.progress.at(-1)).toEqual(['HWBBBB', 100, null]);
  });

  it('sends a picked file from its stream, a piece never split across frames', async () => {
    const { a, b } = await twoComputers({ b: settingsFor('HWAAAA', { includeInSharedGroup: true }) });
    const pieces = [pattern(40000, 1), pattern(10, 2)];
    const picked = { name: 'photo.jpg', size: 40010, type: 'image/jpeg', stream: () => new Blob(pieces).stream() };
    await a.engine.sendFile('HWBBBB', picked, 'SharedGroup');
    await until(() => b.filesReceived === 1);
    const meta = channelOf(a, 'HWBBBB').sentMessages[1];
    expect(meta).toMatchObject({ name: 'photo.jpg', size: 40010, mime: 'image/jpeg', targetFolder: 'SharedGroup' });
    expect(b.disk.landed.get('SharedGroup/photo.jpg')).toEqual(new Uint8Array(Buffer.concat(pieces)));
    expect(a.disk.callsOf('copy_file_locally')).toEqual([]);
  });
});

describe('many small files to one partner', () => {
  it('all land, in call order, while the receiver holds no more open than it accepts', async () => {
    const { a, b } = await twoComputers();
    await linkUp(a, b);
    // The receiving host answers late: without pacing the sender would run far ahead of it.
    b.disk.answerDelay = 2;
    // As the scanner sends them: found in the partner's folder, so no local copy is made.
    const files = Array.from({ length: 40 }, (_, i) => ({ ...source(a, `/small${i}.bin`, pattern(100 + i, i)), inPartnerFolder: true }));
    await Promise.all(files.map((file) => a.engine.sendFile('HWBBBB', file)));
    await until(() => b.filesReceived === files.length, 10000);
    expect(b.disk.saves.filter((save) => save.isLast).map((save) => save.fileName)).toEqual(files.map((file) => file.name));
    files.forEach((file, i) => expect(b.disk.landed.get(`Desk-PC/${file.name}`)).toEqual(pattern(100 + i, i)));
    expect(console.error).not.toHaveBeenCalledWith(expect.stringContaining('most transfers open at once'));
    expect(a.errors).toEqual([]);
    expect(a.disk.callsOf('copy_file_locally')).toEqual([]);
  });

  it('a file that fails is reported on its own; the files around it land', async () => {
    const { a, b } = await twoComputers();
    await linkUp(a, b);
    const files = Array.from({ length: 8 }, (_, i) => source(a, `/run${i}.bin`, pattern(10, i)));
    a.disk.sources.delete('/run3.bin');
    // Another file's final write fails on the receiver: it is dropped there, and the sender is not held up.
    b.disk.failSave = (call) => (call.isLast && call.fileName === 'run5.bin' ? 'Permission denied (os error 13)' : undefined);
    await Promise.all(files.map((file) => a.engine.sendFile('HWBBBB', file)));
    await until(() => b.filesReceived === 6);
    expect(a.errors).toEqual(['No such file or directory (os error 2)']);
    expect([...b.disk.landed.keys()]).toEqual(['run0.bin', 'run1.bin', 'run2.bin', 'run4.bin', 'run6.bin', 'run7.bin'].map((name) => `Desk-PC/${name}`));
  });
});

describe('a receiver without the disk space', () => {
  it('refuses the file: the sender stops and both sides say where the space is missing', async () => {
    const { a, b } = await twoComputers({ a: { sync_lang: 'ar' } });
    await linkUp(a, b);
    b.disk.freeSpace = 1024;
    a.disk.answerDelay = 2; // reads take a while, as on a real disk: the refusal arrives mid-file
    const size = 64 * 32768;
    await a.engine.sendFile('HWBBBB', source(a, '/home/a/big.bin', pattern(size)));
    await until(() => a.errors.length === 1);
    expect(a.errors).toEqual(['لا توجد مساحة كافية على Laptop']);
    expect(b.errors).toEqual(['Not enough free space on Laptop']);
    const sent = channelOf(a, 'HWBBBB');
    expect(sent.sentBinaryLengths.length).toBeLessThan(64);
    expect(sent.sentMessages.map((m) => m.type)).toEqual(['auth', 'clipboard-sync', 'meta', 'abort']);
    expect(b.disk.saves).toEqual([]);
    expect(b.disk.temps.size).toBe(0);
    expect(a.progress.at(-1)).toEqual(['HWBBBB', 0, null]);
  });

  it('a refusal that comes after the whole file went out is still reported, once', async () => {
    const { a, b } = await twoComputers();
    await linkUp(a, b);
    b.disk.freeSpace = 0;
    b.disk.answerDelay = 20;
    await a.engine.sendFile('HWBBBB', source(a, '/home/a/small.txt', pattern(10)));
    expect(a.errors).toEqual([]);
    await until(() => a.errors.length === 1);
    expect(a.errors).toEqual(['Not enough free space on Laptop']);
    // A refusal again, or one naming a transfer never sent, changes nothing.
    const meta = channelOf(a, 'HWBBBB').sentMessages.find((m) => m.type === 'meta')!;
    b.links.openChannel('HWAAAA')!.send(JSON.stringify({ type: 'refuse', tempId: meta.tempId, reason: 'no-space' }));
    b.links.openChannel('HWAAAA')!.send(JSON.stringify({ type: 'refuse', tempId: 'NEVERSNT', reason: 'no-space' }));
    await new Promise((resolve) => setTimeout(resolve, 30));
    expect(a.errors).toHaveLength(1);
    expect(a.delivered).toEqual([['HWBBBB', '/home/a/small.txt', false]]);
  });
});

describe('direction settings', () => {
  it.each([
    ['en', 'Blocked incoming file "f.bin" from "Desk PC" because the sync mode is configured as "Send Only".'],
    ['ar', 'تم حظر الملف الوارد "f.bin" من جهاز "Desk PC" لأن اتجاه المزامنة معه مضبوط على "إرسال فقط".'],
  ])('a receiver set to "send_only" refuses "meta" and drops the frames after it, telling its user (%s)', async (lang, message) => {
    const { a, b } = await twoComputers({ b: { ...settingsFor('HWAAAA', { syncMode: 'send_only' }), [StorageKey.lang]: lang } });
    await linkUp(a, b);
    await a.engine.sendFile('HWBBBB', source(a, '/f.bin', pattern(40000)));
    await b.engine.sendClipboardText('HWAAAA', 'barrier');
    a.engine.sendClipboardText('HWBBBB', 'after the file');
    await until(() => b.clipboard.length === 1);

    expect(b.errors).toEqual([message]);
    expect(b.disk.saves).toEqual([]);
    expect(b.progress).toEqual([]);
    // The sender does not learn of the refusal.
    expect(a.progress.at(-1)).toEqual(['HWBBBB', 100, null]);
    expect(a.errors).toEqual([]);
  });

  it.each([
    ['en', 'Cannot send file because the sync mode is configured as "Receive Only" for this device.'],
    ['ar', 'لا يمكن إرسال الملف إلى هذا الجهاز لأن اتجاه المزامنة معه مضبوط على "استقبال فقط".'],
  ])('a sender set to "receive_only" refuses to its caller and sends nothing (%s)', async (lang, message) => {
    const { a, rtc } = await twoComputers({ a: { ...settingsFor('HWBBBB', { syncMode: 'receive_only' }), [StorageKey.lang]: lang } });
    await expect(a.engine.sendFile('HWBBBB', source(a, '/f.bin', pattern(10)))).rejects.toThrow(message);
    expect(a.errors).toEqual([]);
    // Nothing but what every start asks: the names, and the pruning of old partials.
    const startCalls = ['get_computer_name', 'get_hardware_id', 'prune_partials'];
    expect(a.disk.calls.filter((call) => !startCalls.includes(call.name))).toEqual([]);
    expect(rtc.connections).toEqual([]);
  });
});

describe('receiving frames', () => {
  /** A and B connected; returns B's raw channel to A, which the test then writes to. */
  async function connected() {
    const computers = await twoComputers();
    await linkUp(computers.b, computers.a);
    const raw = channelOf(computers.b, 'HWAAAA');
    const send = (...frames: (object | Uint8Array)[]) => {
      for (const frame of frames) raw.send(frame instanceof Uint8Array ? frame : JSON.stringify(frame));
    };
    /** Frames are handled in order: once this text arrives, every frame before it has been handled. */
    const barrier = async (text: string) => {
      send({ type: 'clipboard-sync', text });
      await until(() => computers.a.clipboard.some(([, received]) => received === text));
    };
    return { ...computers, send, barrier };
  }

  const meta = (tempId: string, name = 'f.bin', extra = {}) => ({ type: 'meta', tempId, name, size: 20, mime: '', ...extra });

  // A "meta" with a usable identifier is refused to its sender; without one there is nobody to tell.
  const badName = { type: 'refuse', tempId: 'T1', reason: 'bad-name' };
  it.each([
    ['a name ".."', meta('T1', '..'), badName],
    ['a name with a backslash', meta('T1', 'a\\b'), badName],
    ['a name with a slash', meta('T1', 'a/b'), badName],
    ['a name with a colon', meta('T1', 'c:d'), badName],
    ['an empty name', meta('T1', ''), badName],
    ['a name beginning with a dot', meta('T1', '.bashrc'), badName],
    ['the name of the folder of replaced copies', meta('T1', '.versions'), badName],
    ['a transfer identifier with a dot', meta('T1.X'), undefined],
    ['an absolute target folder', meta('T1', 'f.bin', { targetFolder: '/etc' }), badName],
    ['another target folder', meta('T1', 'f.bin', { targetFolder: 'Other' }), badName],
  ])('ignores "meta" with %s, and the frames and "done" after it', async (_, refused, answer) => {
    const { a, send, barrier } = await connected();
    send(refused, pattern(20), { type: 'done', tempId: refused.tempId });
    await barrier('after');
    expect(a.disk.saves).toEqual([]);
    expect(a.filesReceived).toBe(0);
    expect(console.error).toHaveBeenCalledWith('Refused a data channel message with a name that is not plain', expect.anything());
    const refusals = channelOf(a, 'HWBBBB').sentMessages.filter((frame) => frame.type === 'refuse');
    expect(refusals).toEqual(answer ? [answer] : []);
  });

  it('drops bytes, "done" and "abort" that belong to no transfer', async () => {
    const { a, send, barrier } = await connected();
    send(pattern(100), { type: 'done', tempId: 'NOPE0001' }, { type: 'abort', tempId: 'NOPE0001' }, { type: 'mystery' });
    await barrier('after');
    expect(a.disk.calls.filter((call) => ['save_file_chunk', 'delete_temp_file'].includes(call.name))).toEqual([]);
    expect(a.progress).toEqual([]);
  });

  it('"abort" deletes the temporary file and ends the transfer; its later frames find nothing', async () => {
    const { a, send, barrier } = await connected();
    send(meta('ABORT001'), pattern(10), { type: 'abort', tempId: 'ABORT001' }, pattern(10), { type: 'done', tempId: 'ABORT001' });
    await barrier('after');
    expect(a.disk.saves.map(({ chunk, isFirst, isLast }) => [chunk, isFirst, isLast])).toEqual([[10, true, false]]);
    expect(a.disk.callsOf('delete_temp_file')).toEqual([{ tempId: 'ABORT001' }]);
    expect(a.progress).toEqual([['HWBBBB', 0, 'receiving'], ['HWBBBB', 50, 'receiving'], ['HWBBBB', 0, null]]);
    expect(a.filesReceived).toBe(0);
  });

  it('a failed write ends the transfer: no final write, the temporary file deleted, the next file unharmed', async () => {
    const { a, send, barrier } = await connected();
    a.disk.failSave = (call) => (call.tempId === 'FAIL0001' && !call.isFirst ? 'No space left on device (os error 28)' : undefined);
    // The host answers late: "done" arrives before the failure is known.
    a.disk.answerDelay = 30;
    send(meta('FAIL0001', 'f.bin', { size: 30 }), pattern(10), pattern(10), pattern(10), { type: 'done', tempId: 'FAIL0001' });
    send(meta('GOOD0001', 'g.bin', { size: 10 }), pattern(10), { type: 'done', tempId: 'GOOD0001' });
    await until(() => a.filesReceived === 1);
    await until(() => a.disk.callsOf('delete_temp_file').length > 0);
    await barrier('after');

    expect(a.disk.saves.filter((call) => call.tempId === 'FAIL0001' && call.isLast)).toEqual([]);
    expect(a.disk.callsOf('delete_temp_file')).toEqual([{ tempId: 'FAIL0001' }]);
    expect(a.disk.temps.has('FAIL0001')).toBe(false);
    expect([...a.disk.landed.keys()]).toEqual(['Laptop/g.bin']);
    expect(a.progress).toContainEqual(['HWBBBB', 0, null]);
  });

  it('a final write that fails keeps the record until the connection is cleaned up, which deletes the temporary file', async () => {
    const { a, send, barrier } = await connected();
    a.disk.failSave = (call) => (call.isLast ? 'Permission denied (os error 13)' : undefined);
    send(meta('LAST0001', 'f.bin', { size: 10 }), pattern(10), { type: 'done', tempId: 'LAST0001' });
    await barrier('after');
    expect([...a.links.incoming.activeIncomingTransfers.keys()]).toEqual(['LAST0001']);
    a.links.cleanupPeer('HWBBBB');
    expect(a.disk.callsOf('delete_temp_file')).toEqual([{ tempId: 'LAST0001' }]);
    expect(a.links.incoming.activeIncomingTransfers.size).toBe(0);
  });
});

describe('a failed send', () => {
  it.each([
    ['reports the error through the callback', true],
    ['shows a native alert without a callback', false],
  ])('when the channel closes during the back-pressure wait: %s; no "abort" goes out', async (_, withCallback) => {
    const { a, b } = await twoComputers();
    await a.engine.sendClipboardText('HWBBBB', 'connect');
    await until(() => b.clipboard.length === 1);
    if (!withCallback) a.engine.onErrorCallback = undefined;
    const [sent, received] = [[] as TransferEnd[], [] as TransferEnd[]];
    a.engine.onTransferEnded = (end) => sent.push(end);
    b.engine.onTransferEnded = (end) => received.push(end);
    const channel = channelOf(a, 'HWBBBB');
    channel.bufferedAmount = 9 * 1024 * 1024;
    const sending = a.engine.sendFile('HWBBBB', source(a, '/f.bin', pattern(100)));
    await until(() => channel.sentMessages.some((m) => m.type === 'meta'));
    channelOf(b, 'HWAAAA').close();
    await sending;

    const text = 'Error: The data channel closed during the transfer';
    expect(withCallback ? a.errors : a.alerts).toEqual([withCallback ? text : `فشل إرسال الملف: ${text}`]);
    expect(channel.sentBinaryLengths).toEqual([]);
    expect(channel.sentMessages.map((m) => m.type)).toEqual(['auth', 'clipboard-sync', 'meta']);
    expect(a.progress.at(-1)).toEqual(['HWBBBB', 0, null]);
    // The receiver's clean-up removed the partial file.
    await until(() => b.disk.callsOf('delete_temp_file').length > 0);
    expect(b.progress.at(-1)).toEqual(['HWAAAA', 0, null]);
    // Both sides tell the history that the partner went away.
    await until(() => received.length === 1);
    expect([...sent, ...received].map(({ name, direction, ending }) => [name, direction, ending])).toEqual([
      ['f.bin', 'sent', 'interrupted'], ['f.bin', 'received', 'interrupted'],
    ]);
  });

  it('fails with "Timeout connecting to peer via WebRTC" when the partner never opens a channel, and the next send offers anew', async () => {
    const { a, b, rtc } = await twoComputers();
    rtc.linking = false;
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const sending = a.engine.sendFile('HWBBBB', source(a, '/f.bin', pattern(10)));
    await vi.advanceTimersByTimeAsync(10_000);
    expect(a.errors).toEqual([]);
    await vi.advanceTimersByTimeAsync(200);
    await sending;
    expect(a.errors).toEqual(['Error: Timeout connecting to peer via WebRTC']);
    // The first report of no progress comes from the clean-up before the offer.
    expect(a.progress).toEqual([['HWBBBB', 0, 'sending'], ['HWBBBB', 0, null], ['HWBBBB', 0, null]]);

    vi.useRealTimers();
    rtc.linking = true;
    await a.engine.sendFile('HWBBBB', source(a, '/g.bin', pattern(10)));
    await until(() => b.filesReceived === 1);
    expect(a.socket.sentOfType('offer')).toHaveLength(2);
  });
});

describe('clipboard text and deletion notices', () => {
  it('clipboard text reaches the partner even when it is set to "send_only" for the sender', async () => {
    const { a, b } = await twoComputers({ b: settingsFor('HWAAAA', { syncMode: 'send_only' }) });
    await a.engine.sendClipboardText('HWBBBB', 'héllo "world"');
    await until(() => b.clipboard.length === 1);
    expect(b.clipboard).toEqual([['HWAAAA', 'héllo "world"']]);
    expect(channelOf(a, 'HWBBBB').sentMessages[1]).toEqual({ type: 'clipboard-sync', text: 'héllo "world"' });
  });

  it.each([
    ['a file of the device folder', 'notes.txt', undefined, {}, [{ deviceFolder: 'Desk-PC', fileName: 'notes.txt' }]],
    ['a shared-group file', 'notes.txt', 'SharedGroup', { includeInSharedGroup: true }, [{ deviceFolder: 'SharedGroup', fileName: 'notes.txt' }]],
    ['a shared-group file from a device not in the group', 'notes.txt', 'SharedGroup', {}, []],
    ['a notice while syncDelete is off', 'notes.txt', undefined, { syncDelete: false }, []],
    ['a notice from a partner this side only sends to', 'notes.txt', undefined, { syncMode: 'send_only' }, []],
    ['a name ".."', '..', undefined, {}, []],
    ['a name with a backslash', 'a\\b', undefined, {}, []],
    ['a name with a colon', 'c:d', undefined, {}, []],
    ['a name beginning with a dot', '.bashrc', undefined, {}, []],
    ['the name of the folder of partial files', '.temp', undefined, {}, []],
  ])('receiving %s', async (_, name, targetFolder, record, deletions) => {
    const { a, b } = await twoComputers({ b: settingsFor('HWAAAA', record) });
    await a.engine.sendDeleteNotification('HWBBBB', name, targetFolder);
    await a.engine.sendClipboardText('HWBBBB', 'barrier');
    await until(() => b.clipboard.length === 1);
    await until(() => b.filesReceived === deletions.length);
    // A notice without a version cannot tell which copy it meant: the copy is kept in ".versions".
    expect(b.disk.callsOf('set_aside')).toEqual(deletions);
    expect(b.disk.callsOf('delete_file')).toEqual([]);
    expect(channelOf(a, 'HWBBBB').sentMessages[1]).toEqual(targetFolder ? { type: 'delete_file', name, targetFolder } : { type: 'delete_file', name });
  });
});

describe('files in subfolders', () => {
  const inTree = (side: Computer, path: string, content: Uint8Array) => ({ ...source(side, `/sync/Laptop/${path}`, content), name: path, inPartnerFolder: true });

  it('a file goes with its relative path beside its name and lands at that path', async () => {
    const { a, b } = await twoComputers();
    const content = pattern(10);
    await a.engine.sendFile('HWBBBB', inTree(a, 'رحلة/يوم 1/صورة.jpg', content));
    await until(() => b.filesReceived === 1);
    const meta = channelOf(a, 'HWBBBB').sentMessages[1];
    expect(meta).toMatchObject({ type: 'meta', name: 'صورة.jpg', path: 'رحلة/يوم 1/صورة.jpg', size: 10 });
    expect(b.disk.landed.get('Desk-PC/رحلة/يوم 1/صورة.jpg')).toEqual(content);
    expect(b.engine.isRecentlyProcessed('Desk-PC:رحلة/يوم 1/صورة.jpg:10')).toBe(true);
  });

  it('a deletion notice names the relative path, and the partner sets the file there aside', async () => {
    const { a, b } = await twoComputers();
    await a.engine.sendDeleteNotification('HWBBBB', 'photos/2024/old.jpg');
    await until(() => b.filesReceived === 1);
    expect(channelOf(a, 'HWBBBB').sentMessages[1]).toEqual({ type: 'delete_file', name: 'old.jpg', path: 'photos/2024/old.jpg' });
    expect(b.disk.callsOf('set_aside')).toEqual([{ deviceFolder: 'Desk-PC', fileName: 'photos/2024/old.jpg' }]);
  });

  it('a partner whose proof does not say it takes paths gets no file in subfolders, and the log says so once', async () => {
    const { a, b } = await twoComputers();
    await linkUp(a, b);
    a.links.dataChannels.get('HWBBBB')!.partnerPaths = false;
    await a.engine.sendFile('HWBBBB', inTree(a, 'album/one.jpg', pattern(5)));
    await a.engine.sendFile('HWBBBB', inTree(a, 'album/two.jpg', pattern(6)));
    await a.engine.sendDeleteNotification('HWBBBB', 'album/three.jpg');
    await a.engine.sendFile('HWBBBB', inTree(a, 'top.jpg', pattern(7)));
    await until(() => b.filesReceived === 1);
    expect([...b.disk.landed.keys()]).toEqual(['Desk-PC/top.jpg']);
    expect(channelOf(a, 'HWBBBB').sentMessages.filter((m) => m.type === 'meta' || m.type === 'delete_file').map((m) => m.name)).toEqual(['top.jpg']);
    expect(vi.mocked(console.warn).mock.calls.filter(([text]) => String(text).includes('subfolders'))).toHaveLength(1);
  });
});

describe('move notices', () => {
  const landedAt = async (a: Computer, b: Computer, path: string, size: number) => {
    await a.engine.sendFile('HWBBBB', { ...source(a, `/sync/Laptop/${path}`, pattern(size)), name: path, inPartnerFolder: true });
    await until(() => b.disk.landed.has(`Desk-PC/${path}`));
  };
  const recordExchanged = (b: Computer, path: string, size: number) =>
    b.storage.setItem(StorageKey.syncedVersions, JSON.stringify({ 'desk-pc': { [path]: [size, 1000] } }));
  const move = (a: Computer, from: string, to: string, size: number) => a.engine.moveFile('HWBBBB', from, { name: to, size, path: `/sync/Laptop/${to}` });

  it('the partner moves the copy last exchanged, sends nothing back, and no byte goes again', async () => {
    const { a, b } = await twoComputers();
    await landedAt(a, b, 'Old/a.jpg', 7);
    recordExchanged(b, 'Old/a.jpg', 7);
    const saves = b.disk.saves.length;
    expect(await move(a, 'Old/a.jpg', 'New/a.jpg', 7)).toBe(true);
    expect([...b.disk.landed.keys()]).toEqual(['Desk-PC/New/a.jpg']);
    expect(b.disk.callsOf('move_file')).toEqual([{ deviceFolder: 'Desk-PC', from: 'Old/a.jpg', to: 'New/a.jpg', expected: { size: 7, modified: 1000 } }]);
    expect(b.disk.saves).toHaveLength(saves);
    expect(b.engine.isRecentlyProcessed('desk-pc:Old/a.jpg:deleted')).toBe(true);
    expect(b.engine.isRecentlyProcessed('Desk-PC:New/a.jpg:7')).toBe(true);
  });

  it.each([
    ['no record of the exchange', (b: Computer) => void b, 'Old/a.jpg'],
    ['another size recorded', (b: Computer) => recordExchanged(b, 'Old/a.jpg', 8), 'Old/a.jpg'],
    ['deletions of the sender not mirrored', (b: Computer) => {
      recordExchanged(b, 'Old/a.jpg', 7);
      b.storage.setItem(StorageKey.deviceSettings, JSON.stringify({ HWAAAA: { syncDelete: false } }));
    }, 'Old/a.jpg'],
    ['a path that leaves the folder', (b: Computer) => recordExchanged(b, 'Old/a.jpg', 7), '../a.jpg'],
  ])('the partner moves nothing with %s', async (_, prepare, to) => {
    const { a, b } = await twoComputers();
    await landedAt(a, b, 'Old/a.jpg', 7);
    prepare(b);
    expect(await move(a, 'Old/a.jpg', to, 7)).toBe(false);
    expect([...b.disk.landed.keys()]).toEqual(['Desk-PC/Old/a.jpg']);
  });

  it('a partner whose proof does not say it takes paths gets no move notice', async () => {
    const { a, b } = await twoComputers();
    await linkUp(a, b);
    a.links.dataChannels.get('HWBBBB')!.partnerPaths = false;
    expect(await move(a, 'a.jpg', 'b.jpg', 7)).toBe(false);
    expect(channelOf(a, 'HWBBBB').sentMessages.map((m) => m.type)).not.toContain('move_file');
  });
});

describe('recently processed files', () => {
  it('forgets a key 30 s after each addition, even when it was added again meanwhile', () => {
    vi.useFakeTimers();
    const memory = new RecentlyProcessed(globalTimers);
    memory.add('Laptop:a.txt:3');
    vi.advanceTimersByTime(20_000);
    memory.add('Laptop:a.txt:3');
    vi.advanceTimersByTime(9_999);
    expect(memory.has('Laptop:a.txt:3')).toBe(true);
    vi.advanceTimersByTime(1);
    expect(memory.has('Laptop:a.txt:3')).toBe(false);
  });

  it('keeps a key nobody asked about until 30 s after the first question, or ten minutes at most', () => {
    vi.useFakeTimers();
    const cases: { what: string; askedAt?: number; heldUntil: number }[] = [
      { what: 'asked within the 30 s', askedAt: 10_000, heldUntil: 30_000 },
      { what: 'first asked after 45 s (a late refresh)', askedAt: 45_000, heldUntil: 75_000 },
      { what: 'never asked', heldUntil: 600_000 },
    ];
    for (const { what, askedAt, heldUntil } of cases) {
      const memory = new RecentlyProcessed(globalTimers);
      const start = Date.now();
      const at = (ms: number) => vi.advanceTimersByTime(start + ms - Date.now());
      memory.add('Laptop:a.txt:3');
      if (askedAt !== undefined) {
        at(askedAt);
        expect(memory.has('Laptop:a.txt:3'), what).toBe(true);
      }
      at(heldUntil - 1);
      expect(memory.has('Laptop:a.txt:3'), what).toBe(true);
      at(heldUntil);
      expect(memory.has('Laptop:a.txt:3'), what).toBe(false);
    }
  });
});

describe('the ends of transfers and the speed limit', () => {
  /** Every end each side reports, as its history would keep it. */
  function ends(side: Computer) {
    const seen: TransferEnd[] = [];
    side.engine.onTransferEnded = (end) => seen.push(end);
    return seen;
  }

  it('reports each transfer once on each side: one that arrived, and one that failed', async () => {
    const { a, b } = await twoComputers();
    const [sent, received] = [ends(a), ends(b)];
    await a.engine.sendFile('HWBBBB', source(a, '/home/a/f.bin', pattern(40000)));
    await until(() => received.length === 1);
    // Gone before its bytes are read: the sender fails it, and so does the receiver on its word.
    await a.engine.sendFile('HWBBBB', { name: 'gone.bin', size: 50000, path: '/home/a/gone.bin' });
    await until(() => received.length === 2);
    const common = { size: 40000, road: 'channel', startedAt: expect.any(Number), endedAt: expect.any(Number) };
    expect(sent).toEqual([
      { deviceKey: 'HWBBBB', partner: 'Laptop', direction: 'sent', name: 'f.bin', ...common, ending: 'done' },
      { deviceKey: 'HWBBBB', partner: 'Laptop', direction: 'sent', name: 'gone.bin', ...common, size: 50000, ending: 'failed' },
    ]);
    expect(received).toEqual([
      { deviceKey: 'HWAAAA', partner: 'Desk PC', direction: 'received', name: 'f.bin', ...common, ending: 'done', folder: 'Desk-PC' },
      { deviceKey: 'HWAAAA', partner: 'Desk PC', direction: 'received', name: 'gone.bin', ...common, size: 50000, ending: 'failed', folder: 'Desk-PC' },
    ]);
  });

  it('a receiver\'s download limit reaches the sender, which keeps to it on the channel until it is lifted', async () => {
    const { a, b } = await twoComputers();
    await linkUp(a, b);
    b.engine.setSpeedLimits({ upload: 0, download: 128 });
    await until(() => a.engine.transferLimit('HWBBBB', 'sending') === 128 * 1024);
    expect(b.engine.transferLimit('HWAAAA', 'receiving')).toBe(128 * 1024);
    const started = Date.now();
    await a.engine.sendFile('HWBBBB', source(a, '/home/a/slow.bin', pattern(96 * 1024)));
    await until(() => b.filesReceived === 1);
    // 96 KiB at 128 KiB/s, less the bucket's quarter second and the frame that goes on credit.
    expect(Date.now() - started).toBeGreaterThanOrEqual(250);
    b.engine.setSpeedLimits({ upload: 0, download: 0 });
    await until(() => a.engine.transferLimit('HWBBBB', 'sending') === 0);
    expect(channelOf(b, 'HWAAAA').sentMessages.filter((message) => message.type === 'limits')).toEqual([
      { type: 'limits', download: 128 * 1024 },
      { type: 'limits', download: 0 },
    ]);
  });
});
