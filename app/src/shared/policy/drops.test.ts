import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DeviceSettingsMap, FileDropEvent } from '@engine';
import { dropHandler, droppedFileName, hitTest, sendChosenFile, sendChosenFolder, subscribeDrops, type Hit } from './drops';
import type { MemberSend } from './broadcast';
import { entry } from './fakes';

afterEach(() => vi.restoreAllMocks());

describe('dropped paths', () => {
  it.each([
    ['C:\\Users\\me\\report.pdf', 'report.pdf'],
    ['/home/me/a b/ملف.txt', 'ملف.txt'],
    ['C:\\Users\\me\\folder\\', 'dropped_file'],
    ['/tmp/folder/', 'dropped_file'],
  ])('%s is named %s', (path, name) => expect(droppedFileName(path)).toBe(name));
});

describe('the hit test', () => {
  it('looks at the view position, the physical one divided by the pixel ratio', () => {
    const card = { getAttribute: (n: string) => (n === 'data-device-id' ? 'LAP' : null) };
    const elementFromPoint = vi.fn(() => ({ closest: (s: string) => (s === '[data-device-id]' ? card : null) }));
    expect(hitTest({ elementFromPoint, devicePixelRatio: 1.5 }, 300, 150)).toEqual({ inDropZone: false, deviceId: 'LAP' });
    expect(elementFromPoint).toHaveBeenCalledWith(200, 100);
    expect(hitTest({ elementFromPoint: () => null, devicePixelRatio: 1.5 }, 300, 150)).toBeNull();
  });
});

function rig({ tab = 'devices', settings = {} as DeviceSettingsMap, hit = { inDropZone: false, deviceId: 'LAP' } as Hit | null } = {}) {
  const log: string[] = [];
  let finishSend: (() => void)[] = [];
  const deps = {
    hit: vi.fn(() => hit),
    activeTab: tab,
    deviceSettings: settings,
    host: {
      getFileSize: vi.fn(async (path: string) => {
        if (path.includes('gone')) throw 'No such file or directory (os error 2)';
        return path.length;
      }),
      // "/album" is a folder of two files; anything else is no folder.
      listChosenFolder: vi.fn(async (path: string) => {
        if (path !== '/album') throw `Not a folder: ${path}`;
        return [entry('', 'album/2024/b.jpg', 2, 1), entry('', 'album/a.jpg', 1, 1)].map((e) => ({ ...e, full_path: `/${e.name}` }));
      }),
    },
    setDragOverDeviceId: (id: string | null) => log.push(`device ${id}`),
    setSharedDropActive: (on: boolean) => log.push(`zone ${on}`),
    broadcastToSharedGroup: vi.fn(async (file: { name: string }): Promise<MemberSend[] | void> => { log.push(`broadcast ${file.name}`); }),
    sendFile: vi.fn((key: string, file: { name: string }) => {
      log.push(`send ${key} ${file.name}`);
      return new Promise<void>((resolve) => finishSend.push(() => { log.push(`sent ${file.name}`); resolve(); }));
    }),
    markSending: (key: string, file: { name: string }) => log.push(`mark ${key} ${file.name}`),
    refresh: () => log.push('refresh'),
  };
  const finishAll = async () => {
    while (log.at(-1) !== 'refresh') {
      await new Promise((r) => setTimeout(r, 0));
      const pending = finishSend;
      finishSend = [];
      pending.forEach((finish) => finish());
    }
  };
  return { deps, log, handle: dropHandler(deps), finishAll };
}

const drop = (paths: string[]): FileDropEvent => ({ kind: 'drop', paths, x: 10, y: 20 });

describe('the drop handler', () => {
  it('highlights a device card, the drop zone, or nothing', async () => {
    const over: FileDropEvent = { kind: 'over', x: 1, y: 2 };
    const cases: [Parameters<typeof rig>[0], string[]][] = [
      [{}, ['zone false', 'device LAP']],
      [{ settings: { LAP: { syncMode: 'receive_only' } } }, ['zone false', 'device null']],
      [{ hit: { inDropZone: true, deviceId: null } }, ['zone true', 'device null']],
      [{ tab: 'shared' }, ['zone true', 'device null']],
      [{ hit: null }, ['device null', 'zone false']],
    ];
    for (const [options, expected] of cases) {
      const r = rig(options);
      await r.handle(over);
      expect(r.log).toEqual(expected);
    }
  });

  it('sends the files dropped on a card one after another, skipping a vanished one, then refreshes once', async () => {
    const r = rig();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const done = r.handle(drop(['/a/one.txt', '/a/gone.txt', 'C:\\b\\two.txt']));
    await r.finishAll();
    await done;
    // Each file is marked before its send starts, so the scanner does not send its local copy too.
    expect(r.log).toEqual([
      'device null', 'zone false', 'mark LAP one.txt', 'send LAP one.txt', 'sent one.txt', 'mark LAP two.txt', 'send LAP two.txt', 'sent two.txt', 'refresh',
    ]);
    expect(r.deps.sendFile.mock.calls[0][1]).toEqual({ name: 'one.txt', size: 10, path: '/a/one.txt' });
    expect(console.error).toHaveBeenCalledWith('Failed to process dropped native file:', expect.stringContaining('os error 2'));
  });

  it('sends a dropped folder\'s files under their paths from the folder on, to a card or to the group', async () => {
    const r = rig();
    const done = r.handle(drop(['/album', '/a/one.txt']));
    await r.finishAll();
    await done;
    expect(r.deps.sendFile.mock.calls.map(([, file]) => file)).toEqual([
      { name: 'album/2024/b.jpg', size: 2, path: '/album/2024/b.jpg' }, { name: 'album/a.jpg', size: 1, path: '/album/a.jpg' },
      { name: 'one.txt', size: 10, path: '/a/one.txt' },
    ]);
    const group = rig({ tab: 'shared' });
    await group.handle(drop(['/album']));
    expect(group.log).toEqual(['device null', 'zone false', 'broadcast album/2024/b.jpg', 'broadcast album/a.jpg']);
  });

  it('tells the folder run of each dropped folder its files as they go, and nothing of a single file', async () => {
    const r = rig();
    const folderRun = vi.fn((key: string, files: { name: string }[]) => {
      r.log.push(`run ${key} ${files.length}`);
      return { fileDone: (file: { name: string }) => r.log.push(`done ${file.name}`), end: () => r.log.push('end') };
    });
    const done = dropHandler({ ...r.deps, folderRun })(drop(['/album', '/a/one.txt']));
    await r.finishAll();
    await done;
    expect(r.log.slice(2)).toEqual([
      'run LAP 2', 'mark LAP album/2024/b.jpg', 'send LAP album/2024/b.jpg', 'sent album/2024/b.jpg', 'done album/2024/b.jpg',
      'mark LAP album/a.jpg', 'send LAP album/a.jpg', 'sent album/a.jpg', 'done album/a.jpg', 'end',
      'mark LAP one.txt', 'send LAP one.txt', 'sent one.txt', 'refresh',
    ]);
  });

  it('counts a folder dropped on the group on each member\'s card, and ends every count once all sends ended', async () => {
    const r = rig({ tab: 'shared' });
    // DESK takes both files, LAP only the first (it went offline before the second was broadcast).
    const ends: Record<string, () => void> = {};
    const sendTo = (file: string, key: string) => ({ deviceKey: key, sent: new Promise<void>((resolve) => { ends[`${key} ${file}`] = resolve; }) });
    r.deps.broadcastToSharedGroup.mockImplementation(async (file: { name: string }) => {
      r.log.push(`broadcast ${file.name}`);
      return file.name === 'album/a.jpg' ? [sendTo(file.name, 'DESK')] : [sendTo(file.name, 'DESK'), sendTo(file.name, 'LAP')];
    });
    const folderRun = vi.fn((key: string, files: { name: string }[]) => {
      r.log.push(`run ${key} ${files.length}`);
      return { fileDone: (file: { name: string }) => r.log.push(`done ${key} ${file.name}`), end: () => r.log.push(`end ${key}`) };
    });
    const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
    await dropHandler({ ...r.deps, folderRun })(drop(['/album']));
    await settle();
    expect(r.log.slice(2)).toEqual(['broadcast album/2024/b.jpg', 'broadcast album/a.jpg', 'run DESK 2', 'run LAP 2']);
    r.log.length = 0;
    for (const send of ['LAP album/2024/b.jpg', 'DESK album/2024/b.jpg']) ends[send]();
    await settle();
    expect(r.log).toEqual(['done LAP album/2024/b.jpg', 'done DESK album/2024/b.jpg']);
    ends['DESK album/a.jpg']();
    await settle();
    expect(r.log.slice(2)).toEqual(['done DESK album/a.jpg', 'end DESK', 'end LAP']);
  });

  it('broadcasts each path of a group drop without waiting, even over a card while the group tab is shown', async () => {
    const r = rig({ tab: 'shared' });
    r.deps.broadcastToSharedGroup.mockImplementation((file) => { r.log.push(`broadcast ${file.name}`); return new Promise(() => {}); });
    await r.handle(drop(['/a/one.txt', '/a/two.txt']));
    expect(r.log).toEqual(['device null', 'zone false', 'broadcast one.txt', 'broadcast two.txt']);
    expect(r.deps.sendFile).not.toHaveBeenCalled();
  });

  it('ignores drops on a "receive_only" card, outside any card, and without paths', async () => {
    for (const [options, event] of [
      [{ settings: { LAP: { syncMode: 'receive_only' } } }, drop(['/a/x'])],
      [{ hit: { inDropZone: false, deviceId: null } }, drop(['/a/x'])],
      [{}, drop([])],
    ] as [Parameters<typeof rig>[0], FileDropEvent][]) {
      const r = rig(options);
      await r.handle(event);
      expect(r.log).toEqual(['device null', 'zone false']);
    }
  });
});

describe('the subscription', () => {
  it('ignores events that reach a removed subscription, and removes one that arrives late', async () => {
    let deliver: (event: FileDropEvent) => void = () => {};
    let resolve: (remove: () => void) => void = () => {};
    const remove = vi.fn();
    const handler = vi.fn();
    const unsubscribe = subscribeDrops((h) => { deliver = h; return new Promise((r) => { resolve = r; }); }, handler);
    deliver({ kind: 'leave' });
    unsubscribe();
    deliver({ kind: 'leave' });
    resolve(remove);
    await Promise.resolve();
    expect(handler.mock.calls).toEqual([[{ kind: 'leave' }]]);
    expect(remove).toHaveBeenCalled();
  });
});

describe('the file chooser', () => {
  it('broadcasts the first chosen file for the group, sends it otherwise, then refreshes', async () => {
    const steps: string[] = [];
    const deps = {
      sendFile: vi.fn(async (key: string, file: { name: string }) => void steps.push(`send ${key} ${file.name}`)),
      broadcastToSharedGroup: vi.fn(async (file: { name: string }) => void steps.push(`broadcast ${file.name}`)),
      refresh: () => steps.push('refresh'),
    };
    const picked = (name: string) => ({ name, size: 1, type: '', stream: () => new ReadableStream<Uint8Array>() });
    await sendChosenFile(deps, 'SHARED_GROUP', [picked('a.txt'), picked('b.txt')]);
    await sendChosenFile(deps, 'LAP', [picked('c.txt')]);
    expect(steps).toEqual(['broadcast a.txt', 'refresh', 'send LAP c.txt', 'refresh']);
  });

  it('sends a chosen folder as a dropped one goes, to a device or to the group, and nothing when cancelled', async () => {
    const r = rig();
    const sending = sendChosenFolder(r.deps, 'LAP', '/album');
    await r.finishAll();
    await sending;
    expect(r.deps.sendFile.mock.calls.map(([key, file]) => `${key} ${file.name}`)).toEqual(['LAP album/2024/b.jpg', 'LAP album/a.jpg']);
    const group = rig();
    await sendChosenFolder(group.deps, 'SHARED_GROUP', '/album');
    expect(group.log).toEqual(['broadcast album/2024/b.jpg', 'broadcast album/a.jpg', 'refresh']);
    const cancelled = rig();
    await sendChosenFolder(cancelled.deps, 'LAP', '');
    expect(cancelled.log).toEqual([]);
  });
});
