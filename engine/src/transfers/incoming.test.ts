import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FolderRoom, HostCommands } from '../host/commands';
import { receivingSide } from '../peers/receiving-side';
import { FREE_SPACE_MARGIN, MAX_PENDING_WRITES } from '../protocol';
import { memoryStorage, type DataChannelLike } from '../seams';
import { fakeBook, noConnection, quietEvents } from '../testing/transfer-ports';

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

/** A folder's room as the host answers it: every folder and the temporary folder on one file system. */
const oneDisk = (free: number): FolderRoom => ({ temp: { disk: 'disk', free }, folder: { disk: 'disk', free } });

// Two paired partners share one receiver; each must only ever touch its own transfers.
// `storedAs` names the file the host stores under (a numbered name when the name is taken).
function receiver({ stored = {} as Record<string, string>, storedAs = (name: string) => name, freeSpace = undefined as number | undefined, writesHang = false } = {}) {
  const saves: { tempId: string; fileName: string; bytes: number; isLast: boolean; replace?: unknown }[] = [];
  const deleted: string[] = [];
  const deletedFiles: string[] = [];
  const host = {
    saveFileChunk: vi.fn(async (a: { tempId: string; fileName: string; chunk: Uint8Array; isLast: boolean; replace?: unknown }) => {
      if (writesHang && !a.isLast) await new Promise(() => {});
      saves.push({ tempId: a.tempId, fileName: a.fileName, bytes: a.chunk.length, isLast: a.isLast, ...(a.replace ? { replace: a.replace } : {}) });
      return a.isLast ? `/sync/Folder/${storedAs(a.fileName)}` : 'Chunk saved';
    }),
    deleteTempFile: vi.fn(async (tempId: string) => { deleted.push(tempId); return null; }),
    deleteFile: vi.fn(async (folder: string, name: string) => { deletedFiles.push(`${folder}/${name}`); return null; }),
    getFolderRoom: vi.fn(async () => (freeSpace === undefined ? null : oneDisk(freeSpace))),
  } as unknown as HostCommands;
  const notices: string[] = [];
  const toPartner: [string, unknown][] = [];
  const refusedHere: [string, string, string][] = [];
  const recent: string[] = [];
  const events = quietEvents({ fileReceived: vi.fn(), error: (text: string) => { notices.push(text); return true; } });
  const storage = memoryStorage(stored);
  const links = {
    openChannel: (key: string) => ({ send: (frame: string) => void toPartner.push([key, JSON.parse(frame)]) }) as unknown as DataChannelLike,
  };
  const sender = { refused: (...args: [string, string, string]) => void refusedHere.push(args), acknowledged: () => {}, answered: () => {} };
  const { incoming, router } = receivingSide({
    book: fakeBook({ HWAAAA: 'A', HWEVIL: 'Evil' }), events, recent: { add: (key) => void recent.push(key) }, host, storage, links, sender, connect: noConnection,
  });
  /** A frame of the partner's proven channel, as the peer links hand it on. */
  const frame = (key: string, data: unknown) => router.receive(key, data);
  const text = (key: string, message: object) => frame(key, JSON.stringify(message));
  /** One whole file of four bytes from partner A. */
  const receive = async (name: string, tempId = 'FILE0001') => {
    const before = vi.mocked(events.fileReceived).mock.calls.length;
    text('HWAAAA', { type: 'meta', tempId, name, size: 4, mime: '' });
    frame('HWAAAA', new Uint8Array([1, 2, 3, 4]).buffer);
    text('HWAAAA', { type: 'done', tempId });
    await vi.waitFor(() => expect(events.fileReceived).toHaveBeenCalledTimes(before + 1));
  };
  return { incoming, frame, text, receive, saves, deleted, deletedFiles, events, recent, storage, notices, toPartner, refusedHere };
}

describe('transfers of different partners', () => {
  it('a partner cannot take over, finish or abort another partner\'s transfer by its identifier', async () => {
    const r = receiver();
    r.text('HWAAAA', { type: 'meta', tempId: 'SAME0001', name: 'a.txt', size: 4, mime: '' });
    r.text('HWEVIL', { type: 'meta', tempId: 'SAME0001', name: 'evil.txt', size: 4, mime: '' });
    r.text('HWEVIL', { type: 'abort', tempId: 'SAME0001' });
    r.text('HWEVIL', { type: 'done', tempId: 'SAME0001' });
    r.frame('HWEVIL', new Uint8Array([9, 9]).buffer);
    r.frame('HWAAAA', new Uint8Array([1, 2, 3, 4]).buffer);
    r.text('HWAAAA', { type: 'done', tempId: 'SAME0001' });
    await vi.waitFor(() => expect(r.events.fileReceived).toHaveBeenCalled());

    // A file of one frame is written and finished in one call.
    expect(r.saves).toEqual([{ tempId: 'SAME0001', fileName: 'a.txt', bytes: 4, isLast: true }]);
    expect(r.deleted).toEqual([]);
  });
});

describe('a finished file', () => {
  it('is marked under the name it was stored under, so that the scanner does not send a numbered copy back', async () => {
    const r = receiver({ storedAs: (name) => name.replace('.txt', ' (2).txt') });
    await r.receive('notes.txt');
    expect(r.recent).toEqual(['HWAAAA:notes.txt:4', 'HWAAAA:notes (2).txt:4']);
  });

  it('replaces the copy last exchanged under its name: the host is told how that copy looked', async () => {
    const versions = JSON.stringify({ hwaaaa: { 'notes.txt': [3, 1700000000] }, other: { 'plan.txt': [1, 2] } });
    const r = receiver({ stored: { sync_synced_versions: versions } });
    await r.receive('notes.txt');
    await r.receive('plan.txt', 'FILE0002');
    expect(r.saves.filter((save) => save.isLast).map(({ fileName, replace }) => [fileName, replace])).toEqual([
      ['notes.txt', { size: 3, modified: 1700000000 }],
      ['plan.txt', undefined], // never exchanged in this folder: a numbered name if taken
    ]);
    // The record of the replaced version is gone; the scanner records the new one when it sees it.
    expect(JSON.parse(r.storage.getItem('sync_synced_versions')!)).toEqual({ other: { 'plan.txt': [1, 2] } });
  });

  // The program's own folders, and any name the scanner would never list.
  it.each(['.versions', '.TEMP', '.bashrc', '.hidden.txt', '...'])('may not be named %s: the sender is told', (name) => {
    const r = receiver();
    r.text('HWAAAA', { type: 'meta', tempId: 'FILE0001', name, size: 4, mime: '' });
    expect(r.incoming.activeIncomingTransfers.size).toBe(0);
    expect(r.toPartner).toEqual([['HWAAAA', { type: 'refuse', tempId: 'FILE0001', reason: 'bad-name' }]]);
  });
});

describe('a file with a relative path', () => {
  it('is stored at its path and marked under the path it took', async () => {
    const r = receiver({ storedAs: (name) => name.replace('.txt', ' (2).txt') });
    r.text('HWAAAA', { type: 'meta', tempId: 'FILE0001', name: 'c.txt', path: 'a/b/c.txt', size: 4, mime: '' });
    r.frame('HWAAAA', new Uint8Array([1, 2, 3, 4]).buffer);
    r.text('HWAAAA', { type: 'done', tempId: 'FILE0001' });
    await vi.waitFor(() => expect(r.events.fileReceived).toHaveBeenCalled());
    expect(r.saves).toEqual([{ tempId: 'FILE0001', fileName: 'a/b/c.txt', bytes: 4, isLast: true }]);
    expect(r.recent).toEqual(['HWAAAA:a/b/c.txt:4', 'HWAAAA:a/b/c (2).txt:4']);
  });

  const levels = (count: number) => Array.from({ length: count }, (_, i) => `d${i}`).join('/');
  it.each([
    ['a parent step', { name: 'x', path: '../x' }],
    ['a parent step inside', { name: 'b', path: 'a/../../b' }],
    ['an absolute path', { name: 'x', path: '/etc/x' }],
    ['an empty part', { name: 'b', path: 'a//b' }],
    ['a part of 300 bytes', { name: 'x', path: `a/${'x'.repeat(300)}` }],
    ['70 levels', { name: 'd69', path: levels(70) }],
    ['a path in the name alone', { name: 'a/b' }],
    ['a path that is not text', { name: 'b', path: ['a', 'b'] }],
  ])('is refused for %s, and nothing is written', async (_, names) => {
    const r = receiver();
    r.text('HWAAAA', { type: 'meta', tempId: 'FILE0001', ...names, size: 4, mime: '' });
    r.text('HWAAAA', { type: 'delete_file', ...names });
    await Promise.resolve();
    expect(r.incoming.activeIncomingTransfers.size).toBe(0);
    expect(r.toPartner).toEqual([['HWAAAA', { type: 'refuse', tempId: 'FILE0001', reason: 'bad-name' }]]);
    expect(r.saves).toEqual([]);
    expect(r.deletedFiles).toEqual([]);
  });
});

describe('a deletion notice', () => {
  it('is remembered as carried out, so that the scanner does not announce it again', async () => {
    const r = receiver({ stored: { sync_device_settings: JSON.stringify({ HWAAAA: { includeInSharedGroup: true } }) } });
    r.text('HWAAAA', { type: 'delete_file', name: 'old.txt' });
    r.text('HWAAAA', { type: 'delete_file', name: 'plan.txt', targetFolder: 'SharedGroup' });
    await vi.waitFor(() => expect(r.deletedFiles).toHaveLength(2));
    expect(r.recent).toEqual(['hwaaaa:old.txt:deleted', 'sharedgroup:plan.txt:deleted']);
  });
});

describe('limits on what a partner may make this computer write', () => {
  const settings = (record: object) => ({ sync_device_settings: JSON.stringify({ HWAAAA: record }) });
  const meta = (tempId: string, size: unknown, extra: object = {}) => ({ type: 'meta', tempId, name: `${tempId}.bin`, size, mime: '', ...extra });
  type Step = ['text', object] | ['bytes', number] | ['evil', object];
  const file = (tempId: string, size: number, frames: number[], extra: object = {}): Step[] =>
    [['text', meta(tempId, size, extra)], ...frames.map((n): Step => ['bytes', n]), ['text', { type: 'done', tempId }]];

  interface Case { stored?: Record<string, string>; freeSpace?: number; steps: Step[]; landed: string[]; writes: number; deleted: string[]; notices: string[]; toPartner?: unknown[] }

  it.each<[string, Case]>([
    ['bytes past the announced size end the transfer and remove its temporary file', {
      steps: [['text', meta('OVER0001', 4)], ['bytes', 3], ['bytes', 2], ['bytes', 1], ['text', { type: 'done', tempId: 'OVER0001' }]],
      landed: [], writes: 1, deleted: ['OVER0001'],
      notices: ['Stopped receiving "OVER0001.bin" from "A": it sent more than the size it announced.'],
    }],
    ['exactly the announced size is a whole file', {
      steps: file('FULL0001', 5, [3, 2]), landed: ['FULL0001.bin'], writes: 2, deleted: [], notices: [],
    }],
    ...['4', -1, 1.5, 2 ** 53, null].map((size): [string, Case] => [`a size of ${JSON.stringify(size)} is refused`, {
      steps: file('SIZE0001', 4, [4]).map((step, i) => (i === 0 ? ['text', meta('SIZE0001', size)] : step)),
      landed: [], writes: 0, deleted: [], notices: [],
    }]),
    ['a fifth transfer open at once is refused; another partner may still open one', {
      steps: [
        ...['OPEN0001', 'OPEN0002', 'OPEN0003', 'OPEN0004', 'OPEN0005'].map((id): Step => ['text', meta(id, 0)]),
        ['evil', meta('EVIL0001', 0)],
        ...['OPEN0001', 'OPEN0002', 'OPEN0003', 'OPEN0004', 'OPEN0005'].map((tempId): Step => ['text', { type: 'done', tempId }]),
        ['evil', { type: 'done', tempId: 'EVIL0001' }],
      ],
      landed: ['OPEN0001.bin', 'OPEN0002.bin', 'OPEN0003.bin', 'OPEN0004.bin', 'EVIL0001.bin'], writes: 0, deleted: [], notices: [],
    }],
    ['too little free space refuses the file here and tells the partner; nothing is written', {
      freeSpace: 1000 + FREE_SPACE_MARGIN, steps: file('ROOM0001', 1000, [600, 400]),
      landed: [], writes: 0, deleted: ['ROOM0001'], notices: ['Not enough free space on Desk-PC'],
      toPartner: [['HWAAAA', { type: 'refuse', tempId: 'ROOM0001', reason: 'no-space' }]],
    }],
    ['the notice is in Arabic when the page is', {
      stored: { sync_lang: 'ar' }, freeSpace: 0, steps: file('ROOM0002', 0, []),
      landed: [], writes: 0, deleted: ['ROOM0002'], notices: ['لا توجد مساحة كافية على Desk-PC'],
      toPartner: [['HWAAAA', { type: 'refuse', tempId: 'ROOM0002', reason: 'no-space' }]],
    }],
    ['one byte more than the size and the margin is room enough', {
      freeSpace: 1001 + FREE_SPACE_MARGIN, steps: file('ROOM0003', 1000, [600, 400]), landed: ['ROOM0003.bin'], writes: 2, deleted: [], notices: [],
    }],
    ['a shared group file from a device not included in the group is refused', {
      stored: settings({ includeInSharedGroup: 'yes' }), steps: file('SHARE001', 4, [4], { targetFolder: 'SharedGroup' }),
      landed: [], writes: 0, deleted: [], notices: [],
    }],
    ['a shared group file from an included device lands', {
      stored: settings({ includeInSharedGroup: true }), steps: file('SHARE002', 4, [4], { targetFolder: 'SharedGroup' }),
      landed: ['SHARE002.bin'], writes: 0, deleted: [], notices: [],
    }],
  ])('%s', async (_, c) => {
    const r = receiver({ stored: c.stored, freeSpace: c.freeSpace });
    for (const [kind, value] of c.steps) {
      if (kind === 'bytes') r.frame('HWAAAA', new Uint8Array(value).buffer);
      else r.text(kind === 'evil' ? 'HWEVIL' : 'HWAAAA', value);
      await Promise.resolve();
    }
    await vi.waitFor(() => expect(r.events.fileReceived).toHaveBeenCalledTimes(c.landed.length));
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(r.saves.filter((save) => save.isLast).map((save) => save.fileName)).toEqual(c.landed);
    expect(r.saves.filter((save) => !save.isLast)).toHaveLength(c.writes);
    expect(r.deleted).toEqual(c.deleted);
    expect(r.notices).toEqual(c.notices);
    const acknowledged = (frame: unknown) => (frame as { type: string }).type === 'received';
    expect(r.toPartner.filter(([, frame]) => !acknowledged(frame))).toEqual(c.toPartner ?? []);
    // Every "done" is acknowledged, whether its file landed or not, so that the sender goes on.
    const dones = c.steps.flatMap(([kind, value]) => ((value as { type?: string }).type === 'done' ? [[kind === 'evil' ? 'HWEVIL' : 'HWAAAA', (value as { tempId: string }).tempId]] : []));
    expect(r.toPartner.filter(([, frame]) => acknowledged(frame)).map(([key, frame]) => [key, (frame as { tempId: string }).tempId]).sort())
      .toEqual(dones.sort());
    expect(r.incoming.activeIncomingTransfers.size).toBe(0);
  });

  it('asks for the free space once a second, counting the files let in since against it', async () => {
    const r = receiver({ freeSpace: FREE_SPACE_MARGIN + 2500 });
    let now = 0;
    r.incoming.now = () => now;
    const send = async (tempId: string) => {
      r.text('HWAAAA', meta(tempId, 1000));
      r.frame('HWAAAA', new Uint8Array(1000).buffer);
      r.text('HWAAAA', { type: 'done', tempId });
      await new Promise((resolve) => setTimeout(resolve, 5));
    };
    for (const tempId of ['RUNS0001', 'RUNS0002', 'RUNS0003']) await send(tempId);
    now = 999;
    await send('RUNS0004');
    now = 1000;
    await send('RUNS0005');
    const host = (r.incoming as unknown as { host: HostCommands }).host;
    expect(host.getFolderRoom).toHaveBeenCalledTimes(2);
    // The third and fourth find the first two taking their room; a new answer lets the fifth in.
    expect(r.saves.filter((save) => save.isLast).map((save) => save.tempId)).toEqual(['RUNS0001', 'RUNS0002', 'RUNS0005']);
    expect(r.refusedHere).toEqual([]);
    expect(r.toPartner.filter(([, frame]) => (frame as { type: string }).type === 'refuse').map(([, frame]) => (frame as { tempId: string }).tempId))
      .toEqual(['RUNS0003', 'RUNS0004']);
  });

  it('frames wait for the free space answer and are then written in order', async () => {
    let answer!: (room: FolderRoom) => void;
    const r = receiver();
    (r.incoming as unknown as { host: HostCommands }).host.getFolderRoom = () => new Promise((resolve) => (answer = resolve));
    r.text('HWAAAA', meta('WAIT0001', 6));
    for (const n of [1, 2, 3]) r.frame('HWAAAA', new Uint8Array(n).buffer);
    r.text('HWAAAA', { type: 'done', tempId: 'WAIT0001' });
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(r.saves).toEqual([]);
    answer(oneDisk(10 ** 12));
    await vi.waitFor(() => expect(r.events.fileReceived).toHaveBeenCalled());
    expect(r.saves.map((save) => save.bytes)).toEqual([1, 2, 3, 0]);
  });

  it('a backlog of writes the host has not answered ends the transfer cleanly', async () => {
    const r = receiver({ writesHang: true });
    r.text('HWAAAA', meta('SLOW0001', 10 ** 9));
    await new Promise((resolve) => setTimeout(resolve, 0));
    for (let i = 0; i <= MAX_PENDING_WRITES; i++) r.frame('HWAAAA', new Uint8Array(8).buffer);
    r.frame('HWAAAA', new Uint8Array(8).buffer);
    r.text('HWAAAA', { type: 'done', tempId: 'SLOW0001' });
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(r.deleted).toEqual(['SLOW0001']);
    expect(r.incoming.activeIncomingTransfers.size).toBe(0);
    expect(r.notices).toEqual(['Stopped receiving "SLOW0001.bin" from "A": the file could not be written to disk fast enough.']);
    expect((r.incoming as unknown as { host: HostCommands }).host.saveFileChunk).toHaveBeenCalledTimes(MAX_PENDING_WRITES);
  });

  it('a "refuse" goes to the sending side; one without a reason is ignored', () => {
    const r = receiver();
    r.text('HWAAAA', { type: 'refuse', tempId: 'MINE0001', reason: 'no-space' });
    r.text('HWAAAA', { type: 'refuse', tempId: 'MINE0002' });
    expect(r.refusedHere).toEqual([['HWAAAA', 'MINE0001', 'no-space']]);
  });
});

describe('the room incoming files take on the disks', () => {
  const GiB = 1024 ** 3;
  const meta = (tempId: string, size: number, extra: object = {}) => ({ type: 'meta', tempId, name: `${tempId}.bin`, size, mime: '', ...extra });
  const settle = () => new Promise((resolve) => setTimeout(resolve, 5));

  /**
   * A receiver whose host keeps the temporary folder on the disk "home" and each folder on the
   * disk `diskOf` names; `free` tells what a reading of a disk shows now.
   */
  function onDisks(free: (disk: string, r: ReturnType<typeof receiver>) => number, diskOf: (folder: string) => string = () => 'home', stored = {}) {
    const r = receiver({ stored });
    const host = (r.incoming as unknown as { host: HostCommands }).host;
    host.getFolderRoom = vi.fn(async (folder: string) => ({
      temp: { disk: 'home', free: free('home', r) },
      folder: { disk: diskOf(folder), free: free(diskOf(folder), r) },
    }));
    let now = 0;
    r.incoming.now = () => now;
    const later = (ms: number) => void (now += ms);
    const refused = () => r.toPartner.filter(([, frame]) => (frame as { type: string }).type === 'refuse').map(([, frame]) => (frame as { tempId: string }).tempId);
    return { r, host, later, refused };
  }

  it('lets in no more than the free space less the margin, across folders of one disk and fresh readings', async () => {
    // A disk with 10 GiB free that shrinks as the host writes; files of 4 GiB each, every 1.1 s,
    // to the partner's folder and to the shared group in turn.
    const written = (r: ReturnType<typeof receiver>) => r.saves.reduce((sum, save) => sum + save.bytes, 0);
    const { r, host, later, refused } = onDisks((_, r) => 10 * GiB - written(r), undefined, { sync_device_settings: JSON.stringify({ HWAAAA: { includeInSharedGroup: true } }) });
    const ids = ['BIG00001', 'BIG00002', 'BIG00003', 'BIG00004'];
    for (const [i, tempId] of ids.entries()) {
      r.text('HWAAAA', meta(tempId, 4 * GiB, i % 2 ? { targetFolder: 'SharedGroup' } : {}));
      r.frame('HWAAAA', new Uint8Array(32768).buffer);
      await settle();
      later(1100);
    }
    expect(vi.mocked(host.getFolderRoom).mock.calls.map(([folder]) => folder)).toEqual(['HWAAAA', 'SharedGroup', 'HWAAAA', 'SharedGroup']);
    expect(refused()).toEqual(['BIG00003', 'BIG00004']);
    const admitted = [...r.incoming.activeIncomingTransfers.values()].reduce((sum, record) => sum + record.fileSize, 0);
    expect(admitted).toBeLessThanOrEqual(10 * GiB - FREE_SPACE_MARGIN);
  });

  // Room for 2500 bytes: a file of 2000 leaves too little for one of 1000 until its transfer ends.
  type End = (r: ReturnType<typeof receiver>, host: HostCommands) => Promise<void> | void;
  it.each<[string, boolean, End]>([
    ['still open', false, () => {}],
    ['stored', true, (r) => {
      r.frame('HWAAAA', new Uint8Array(2000).buffer);
      r.text('HWAAAA', { type: 'done', tempId: 'HELD0001' });
    }],
    ['aborted by its sender', true, (r) => r.text('HWAAAA', { type: 'abort', tempId: 'HELD0001' })],
    ['failed: the host could not write it', true, (r, host) => {
      host.saveFileChunk = vi.fn(async () => { throw 'No space left on device'; });
      for (const n of [1000, 500]) r.frame('HWAAAA', new Uint8Array(n).buffer);
    }],
    ['failed: more bytes than announced', true, (r) => {
      for (const n of [100, 2000]) r.frame('HWAAAA', new Uint8Array(n).buffer);
    }],
    ['cleaned up with its partner\'s connection', true, (r) => r.incoming.dropPartner('HWAAAA')],
    ['replaced by a smaller file under its identifier', true, (r) => r.text('HWAAAA', meta('HELD0001', 500))],
  ])('a file %s: the next one is let in: %s', async (_, letIn, end) => {
    const { r, host, later, refused } = onDisks(() => FREE_SPACE_MARGIN + 2500);
    r.text('HWAAAA', meta('HELD0001', 2000));
    await settle();
    await end(r, host);
    await settle();
    later(1100);
    r.text('HWEVIL', meta('NEXT0001', 1000));
    await settle();
    expect(refused()).toEqual(letIn ? [] : ['NEXT0001']);
  });

  it('a file refused for want of room holds none', async () => {
    const { r, refused } = onDisks(() => FREE_SPACE_MARGIN + 2500);
    r.text('HWAAAA', meta('HUGE0001', 3000));
    await settle();
    r.text('HWAAAA', meta('FITS0001', 2000));
    await settle();
    expect(refused()).toEqual(['HUGE0001']);
  });

  it('counts each file system on its own: a folder on another disk, and the temporary folder that every file passes', async () => {
    // The partner A's folder lies on a USB disk; B's beside the temporary folder.
    const free: Record<string, number> = { home: FREE_SPACE_MARGIN + 10000, usb: FREE_SPACE_MARGIN + 3000 };
    const { r, refused } = onDisks((disk) => free[disk], (folder) => (folder === 'HWAAAA' ? 'usb' : 'home'));
    const arrive = async (key: string, tempId: string, size: number) => {
      r.text(key, meta(tempId, size));
      await settle();
    };
    await arrive('HWAAAA', 'USB00001', 2500);
    await arrive('HWEVIL', 'HOME0001', 6000); // 7500 left at home: the USB disk's count is not home's
    await arrive('HWAAAA', 'USB00002', 1000); // 500 left on the USB disk
    await arrive('HWEVIL', 'HOME0002', 1000); // 1500 left at home
    await arrive('HWEVIL', 'HOME0003', 1000); // 500 left at home, where USB00001 is written first
    expect(refused()).toEqual(['USB00002', 'HOME0003']);
  });
});

describe('a shared group deletion notice', () => {
  it.each([
    ['an included device', { includeInSharedGroup: true }, ['SharedGroup/plan.txt']],
    ['a device not included', { includeInSharedGroup: false }, []],
    ['a device without settings', undefined, []],
  ])('from %s', async (_, record, deletions) => {
    const r = receiver({ stored: record ? { sync_device_settings: JSON.stringify({ HWAAAA: record }) } : {} });
    r.text('HWAAAA', { type: 'delete_file', name: 'plan.txt', targetFolder: 'SharedGroup' });
    r.text('HWAAAA', { type: 'delete_file', name: 'own.txt' });
    await vi.waitFor(() => expect(r.deletedFiles).toEqual([...deletions, 'HWAAAA/own.txt']));
  });
});
