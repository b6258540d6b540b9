import { afterEach, describe, expect, it, vi } from 'vitest';
import { syncedVersionOf, type DeviceSettingsMap, type FileEntry } from '@engine';
import { AutoSyncText, createAutoSync } from './autosync';
import { device, entry, fakeEngine, settingsStorage } from './fakes';

afterEach(() => vi.restoreAllMocks());

const NOW_S = 100_000;

/** Laptop (key LAP) owns folder "Laptop"; Desk (key DSK) owns the custom folder D:\Sync\Desk. */
function rig({ settings = {} as DeviceSettingsMap, online = ['LAP', 'DSK'], texts = {} as Record<string, string> } = {}) {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  const engine = fakeEngine([['LAP', 'Laptop'], ['DSK', 'Desk']]);
  const storage = settingsStorage(settings);
  let devices = [device('LAP', online.includes('LAP')), device('DSK', online.includes('DSK'))];
  const broadcast = vi.fn(async () => {});
  const readText = vi.fn(async (path: string) => texts[path] ?? '');
  const step = createAutoSync({ engine, storage, devices: () => devices, broadcastToSharedGroup: broadcast, readText });
  return {
    engine, broadcast, step, storage,
    setOnline(ids: string[]) { devices = devices.map((d) => ({ ...d, isOnline: ids.includes(d.id) })); },
    sent: () => engine.sendFile.mock.calls.map(([key, file]) => [key, (file as { name: string }).name]),
    notices: () => engine.sendDeleteNotification.mock.calls,
    version: (folder: string, name: string) => syncedVersionOf(storage, folder, name),
  };
}

const old = (folder: string, name: string, size = 10) => entry(folder, name, size, NOW_S - 60);

describe('the auto-sync step', () => {
  it('takes every file of the first listing as synchronised, also one just modified or dated in the future', () => {
    const r = rig();
    const listing = [entry('Laptop', 'fresh.txt', 1, NOW_S), entry('Laptop', 'ahead.txt', 1, NOW_S + 3600), old('SharedGroup', 'g.txt')];
    r.step.run(listing);
    r.step.run(listing);
    expect(r.sent()).toEqual([]);
    expect(r.broadcast).not.toHaveBeenCalled();
    expect(r.notices()).toEqual([]);
  });

  it('sends what is new or changed to its online owner once, and broadcasts group files', () => {
    const r = rig();
    r.step.run([old('Laptop', 'kept.txt'), old('Laptop', 'same-size.txt'), old('Laptop', 'grows.txt'), old('SharedGroup', 'plan.txt')]);
    const listing = [
      old('Laptop', 'kept.txt'),
      entry('Laptop', 'same-size.txt', 10, NOW_S - 3000), // same length, new content: another time, however long ago
      old('Laptop', 'grows.txt', 20),
      old('laptop', 'new.txt'), // the folder's case on disk differs
      entry('Laptop', 'future.txt', 3, NOW_S + 3600),
      old('sharedgroup', 'g.txt'),
      entry('SharedGroup', 'plan.txt', 10, NOW_S - 10), // edited in the group
    ];
    r.step.run(listing);
    expect(r.sent()).toEqual([['LAP', 'same-size.txt'], ['LAP', 'grows.txt'], ['LAP', 'new.txt'], ['LAP', 'future.txt']]);
    expect(r.engine.sendFile.mock.calls[2][1]).toEqual({ name: 'new.txt', size: 10, path: '/sync/laptop/new.txt', inPartnerFolder: true });
    expect(r.broadcast.mock.calls).toEqual([
      [{ name: 'g.txt', size: 10, path: '/sync/sharedgroup/g.txt' }], [{ name: 'plan.txt', size: 10, path: '/sync/SharedGroup/plan.txt' }],
    ]);
    // Sent once: neither the same listing later (a future date stays ahead) nor the end of the
    // 30 seconds sends anything again.
    r.step.run(listing);
    r.engine.recent.clear();
    r.step.run(listing);
    expect(r.sent()).toHaveLength(4);
    expect(r.broadcast).toHaveBeenCalledTimes(2);
    // What was sent is what was last exchanged, and its deletion is announced.
    expect(r.version('Laptop', 'same-size.txt')).toEqual({ size: 10, modified: NOW_S - 3000 });
    r.step.run([old('Laptop', 'kept.txt')]);
    expect(r.notices().map(([key, name]) => `${key} ${name}`)).toEqual(['LAP same-size.txt', 'LAP grows.txt', 'LAP new.txt', 'LAP future.txt']);
    expect(r.version('Laptop', 'same-size.txt')).toBeUndefined();
  });

  it('does not send a file again whose transfer a person cancelled (it never arrived) until the file changes', () => {
    const r = rig();
    r.step.run([]);
    // The fake's send ends without the file arriving, as a Cancel on either card ends it; the
    // next listings, within the 30 seconds and after, still hold the file.
    r.step.run([old('Laptop', 'film.mkv', 5000)]);
    expect(r.sent()).toEqual([['LAP', 'film.mkv']]);
    for (const clear of [false, true]) {
      if (clear) r.engine.recent.clear();
      r.step.run([old('Laptop', 'film.mkv', 5000)]);
    }
    expect(r.sent()).toHaveLength(1);
    r.step.run([entry('Laptop', 'film.mkv', 5000, NOW_S)]);
    expect(r.sent()).toEqual([['LAP', 'film.mkv'], ['LAP', 'film.mkv']]);
  });

  it('tells of a listing\'s sends and deletion notices in one message, a line each', () => {
    const r = rig();
    const log = vi.mocked(console.log);
    r.step.run([old('Laptop', 'gone.txt')]);
    r.step.run([old('Laptop', 'a.txt'), old('Laptop', 'b.txt'), old('SharedGroup', 'g.txt')]);
    expect(log).toHaveBeenCalledTimes(1);
    expect(String(log.mock.calls[0][0]).split('\n')).toEqual([
      AutoSyncText.file('a.txt', 'LAP-name'), AutoSyncText.file('b.txt', 'LAP-name'), AutoSyncText.groupFile('g.txt'), AutoSyncText.deletion('gone.txt', 'LAP-name'),
    ]);
    // A listing with nothing to tell logs nothing.
    r.step.run([old('Laptop', 'a.txt'), old('Laptop', 'b.txt'), old('SharedGroup', 'g.txt')]);
    expect(log).toHaveBeenCalledTimes(1);
  });

  it('does not send back a file just received, records it, and sends an edit made right after', () => {
    const r = rig();
    r.step.run([]);
    r.engine.recent.add('Laptop:received.txt:10');
    r.step.run([entry('Laptop', 'received.txt', 10, NOW_S - 2)]);
    expect(r.sent()).toEqual([]);
    expect(r.version('Laptop', 'received.txt')).toEqual({ size: 10, modified: NOW_S - 2 });
    // Within the same 30 seconds, the user saves it again with the same length.
    r.step.run([entry('Laptop', 'received.txt', 10, NOW_S)]);
    expect(r.sent()).toEqual([['LAP', 'received.txt']]);
    expect(r.version('Laptop', 'received.txt')).toEqual({ size: 10, modified: NOW_S });
    r.engine.recent.clear();
    r.step.run([entry('Laptop', 'received.txt', 10, NOW_S)]);
    expect(r.sent()).toHaveLength(1);
  });

  it('judges the files of a folder that a partner\'s run of files is landing in only once the run has landed', () => {
    const r = rig();
    r.step.run([old('Laptop', 'kept.txt'), old('Laptop', 'replaced.txt')]);
    r.engine.landing.add('laptop');
    // A numbered copy the host stored whose name the engine does not know yet, a local edit, and
    // a file missing from a listing taken while the run replaces it.
    const listing = [entry('Laptop', 'kept.txt', 10, NOW_S), entry('Laptop', 'report (2).txt', 7, NOW_S)];
    r.step.run(listing);
    expect(r.sent()).toEqual([]);
    expect(r.notices()).toEqual([]);
    listing.push(old('Laptop', 'replaced.txt'));
    expect(r.version('Laptop', 'report (2).txt')).toBeUndefined();
    r.engine.landing.clear();
    r.engine.recent.add('Laptop:report (2).txt:7');
    r.step.run(listing);
    expect(r.sent()).toEqual([['LAP', 'kept.txt']]);
    expect(r.version('Laptop', 'report (2).txt')).toEqual({ size: 7, modified: NOW_S });
  });

  it('sends a new or edited file for an offline owner once it comes online, and a "receive_only" owner never', () => {
    const r = rig({ settings: { DSK: { customPath: 'D:\\Sync\\Desk', syncMode: 'receive_only' } }, online: ['DSK'] });
    r.step.run([old('Laptop', 'edited.txt')]);
    const listing = [old('Laptop', 'waiting.txt'), entry('Laptop', 'edited.txt', 10, NOW_S), old('D:\\Sync\\Desk', 'never.txt')];
    r.step.run(listing);
    r.step.run(listing);
    expect(r.sent()).toEqual([]);
    r.setOnline(['LAP', 'DSK']);
    r.step.run(listing);
    r.step.run(listing);
    expect(r.sent()).toEqual([['LAP', 'waiting.txt'], ['LAP', 'edited.txt']]);
  });

  it('announces a deletion of a "receive_only" owner\'s synchronised file; a size change is no deletion', () => {
    const r = rig({ settings: { DSK: { customPath: ' d:/sync/DESK ', syncMode: 'receive_only' } } });
    const before = [old('D:\\Sync\\Desk', 'report.pdf'), old('Laptop', 'grows.log', 10)];
    r.step.run(before);
    r.step.run([old('Laptop', 'grows.log', 20)]);
    expect(r.notices()).toEqual([['DSK', 'report.pdf']]);
    expect(r.sent()).toEqual([['LAP', 'grows.log']]);
  });

  it('leaves partners that keep a folder index to it, and waits for an online partner\'s channel to show which it is', () => {
    const r = rig({ online: ['LAP', 'DSK'] });
    const kinds = new Map<string, boolean | undefined>([['LAP', true], ['DSK', undefined]]);
    Object.assign(r.engine, { keepsIndex: (key: string) => kinds.get(key) });
    r.step.run([old('Laptop', 'gone.txt'), old('Desk', 'gone.txt')]);
    // Of another size: no move.
    const now = [old('Laptop', 'new.txt', 20), old('Desk', 'new.txt', 20)];
    r.step.run(now);
    expect(r.sent()).toEqual([]);
    expect(r.notices()).toEqual([]);
    // The desk's channel shows a partner without an index: it gets both, late but whole.
    kinds.set('DSK', false);
    r.step.run(now);
    expect(r.sent()).toEqual([['DSK', 'new.txt']]);
    expect(r.notices()).toEqual([['DSK', 'gone.txt']]);
  });

  it('lets a never-synchronised file, or one deleted while its owner is offline, disappear silently', () => {
    const r = rig({ online: ['DSK'] });
    r.step.run([old('Laptop', 'synced.txt')]);
    r.step.run([old('Laptop', 'synced.txt'), old('Laptop', 'unsent.txt')]);
    r.step.run([]);
    r.setOnline(['LAP', 'DSK']);
    r.step.run([]);
    expect(r.notices()).toEqual([]);
  });

  it('announces a group deletion to the online members that mirror deletions, and nobody else', () => {
    const r = rig({ settings: { LAP: { includeInSharedGroup: true }, DSK: { includeInSharedGroup: false } } });
    r.step.run([old('SharedGroup', 'g.txt'), old('SharedGroup', 'h.txt')]);
    r.step.run([old('SharedGroup', 'h.txt')]);
    expect(r.notices()).toEqual([['LAP', 'g.txt', 'SharedGroup']]);
    r.storage.setItem('sync_device_settings', JSON.stringify({ LAP: { includeInSharedGroup: true, syncDelete: false } }));
    r.step.run([]);
    expect(r.notices()).toHaveLength(1);
  });

  it('does not announce a deletion made on a partner\'s word, nor one already announced', () => {
    const r = rig({ settings: { LAP: { includeInSharedGroup: true } } });
    r.step.run([old('Laptop', 'theirs.txt'), old('SharedGroup', 'group.txt')]);
    r.engine.recent.add('laptop:theirs.txt:deleted');
    r.engine.recent.add('sharedgroup:group.txt:deleted');
    r.step.run([]);
    expect(r.notices()).toEqual([]);
  });

  it('while the device settings cannot be read sends and announces nothing, and catches up afterwards', () => {
    const r = rig();
    r.step.run([old('Laptop', 'deleted.txt'), old('Laptop', 'edited.txt')]);
    r.engine.recent.add('Laptop:received.txt:10');
    // new.txt has another time than deleted.txt, so that the two are no move.
    const listing = [entry('Laptop', 'new.txt', 10, NOW_S - 30), old('Laptop', 'received.txt'), entry('Laptop', 'edited.txt', 10, NOW_S)];
    r.step.run(listing, { paused: true });
    r.step.run(listing, { paused: true });
    expect(r.sent()).toEqual([]);
    expect(r.notices()).toEqual([]);
    r.engine.recent.clear();
    r.step.run(listing);
    // The received file was taken in while paused, so it is not sent back now.
    expect(r.sent()).toEqual([['LAP', 'new.txt'], ['LAP', 'edited.txt']]);
    expect(r.notices()).toEqual([['LAP', 'deleted.txt']]);
  });

  it('forgets at the first listing the records of files that went while the program was not running', () => {
    const r = rig();
    r.storage.setItem('sync_synced_versions', JSON.stringify({ laptop: { 'gone.txt': [1, 2], 'here.txt': [10, NOW_S - 60] }, other: { 'x.txt': [1, 2] } }));
    r.step.run([old('Laptop', 'here.txt')]);
    expect(r.version('Laptop', 'gone.txt')).toBeUndefined();
    expect(r.version('Laptop', 'here.txt')).toEqual({ size: 10, modified: NOW_S - 60 });
    expect(r.version('other', 'x.txt')).toEqual({ size: 1, modified: 2 }); // a folder not listed now is left alone
  });

  it('logs a failed send without stopping the step', async () => {
    const r = rig();
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    r.engine.sendFile.mockRejectedValueOnce(new Error('refused'));
    r.step.run([]);
    r.step.run([old('Laptop', 'a.txt'), old('Laptop', 'b.txt')] as FileEntry[]);
    await Promise.resolve();
    expect(r.sent()).toEqual([['LAP', 'a.txt'], ['LAP', 'b.txt']]);
    expect(errors).toHaveBeenCalled();
  });
});

describe('ignore patterns', () => {
  const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
  const patterns = old('Laptop', '.tarvoignore');

  it('neither sends matching files nor announces their deletion; the ignore file itself syncs', async () => {
    const r = rig({ settings: { LAP: { syncDelete: true } }, texts: { '/sync/Laptop/.tarvoignore': '*.tmp\nbuild/\n!build.txt\n' } });
    const synced = [old('Laptop', 'a.tmp'), old('Laptop', 'kept.txt')];
    r.step.run(synced);
    // The patterns appear: until they are read the folder waits, then matching files stay home.
    r.step.run([...synced, patterns, old('Laptop', 'build/out.o'), old('Laptop', 'build.txt'), old('Laptop', 'x/y.tmp', 7)]);
    expect(r.sent()).toEqual([]);
    await flush();
    r.step.run([...synced, patterns, old('Laptop', 'build/out.o'), old('Laptop', 'build.txt'), old('Laptop', 'x/y.tmp', 7)]);
    expect(r.sent()).toEqual([['LAP', '.tarvoignore'], ['LAP', 'build.txt']]);
    // A file synced before it was ignored is not deleted on the partner when it goes here.
    r.step.run([old('Laptop', 'kept.txt'), patterns, old('Laptop', 'build.txt')]);
    expect(r.notices()).toEqual([]);
    // Without the patterns, what they kept home is new again.
    r.step.run([old('Laptop', 'kept.txt'), old('Laptop', 'build.txt'), old('Laptop', 'x/y.tmp', 7)]);
    expect(r.sent()).toEqual([['LAP', '.tarvoignore'], ['LAP', 'build.txt'], ['LAP', 'x/y.tmp']]);
    expect(r.notices().map(([key, name]) => `${key} ${name}`)).toEqual(['LAP .tarvoignore']);
  });
});

describe('moves', () => {
  const flush = () => new Promise((resolve) => setTimeout(resolve, 0));
  // Two files alike in size and time, whose names change too: nobody can tell which went where.
  const tree = (top: string) => [old('Laptop', `${top}/a.jpg`, 10), old('Laptop', `${top}/b/c.jpg`, 20), old('Laptop', `${top}/${top}1`, 5), old('Laptop', `${top}/${top}2`, 5)];

  it('offers the partner a move for each file of a renamed folder with one candidate; the twins go as usual', async () => {
    const r = rig({ settings: { LAP: { syncDelete: true } } });
    r.step.run(tree('Old'));
    r.step.run(tree('New'));
    await flush();
    expect(r.engine.moveFile.mock.calls.map(([key, from, file]) => [key, from, (file as { name: string }).name])).toEqual([
      ['LAP', 'Old/a.jpg', 'New/a.jpg'], ['LAP', 'Old/b/c.jpg', 'New/b/c.jpg'],
    ]);
    expect(r.sent()).toEqual([['LAP', 'New/New1'], ['LAP', 'New/New2']]);
    expect(r.notices().map(([, name]) => name)).toEqual(['Old/Old1', 'Old/Old2']);
    expect(r.version('Laptop', 'New/a.jpg')).toEqual({ size: 10, modified: NOW_S - 60 });
    // Nothing goes again on the next refresh.
    r.step.run(tree('New'));
    await flush();
    expect(r.engine.moveFile).toHaveBeenCalledTimes(2);
    expect(r.sent()).toHaveLength(2);
  });

  it('sends the file and announces the old path gone when the partner does not move its copy', async () => {
    const r = rig({ settings: { LAP: { syncDelete: true } } });
    r.engine.moveFile.mockResolvedValue(false);
    r.step.run([old('Laptop', 'a.jpg')]);
    r.step.run([old('Laptop', 'renamed.jpg')]);
    await vi.waitFor(() => expect(r.notices()).toHaveLength(1));
    expect(r.sent()).toEqual([['LAP', 'renamed.jpg']]);
    expect(r.notices().map(([, name]) => name)).toEqual(['a.jpg']);
  });

  it('offers no move to a partner that does not mirror deletions: the file is sent, the old copy stays', async () => {
    const r = rig({ settings: { LAP: { syncDelete: false } } });
    r.step.run([old('Laptop', 'a.jpg')]);
    r.step.run([old('Laptop', 'renamed.jpg')]);
    await flush();
    expect(r.engine.moveFile).not.toHaveBeenCalled();
    expect(r.sent()).toEqual([['LAP', 'renamed.jpg']]);
  });
});

describe('when the auto-sync step runs', () => {
  it.each([
    ['no partner keeps an index', { LAP: false, DSK: false }, ['LAP', 'DSK'], 'whole'],
    ['every online partner keeps one', { LAP: true, DSK: false }, ['LAP'], 'none'],
    ['an online partner\'s channel does not show yet whether it keeps one', { LAP: true, DSK: undefined }, ['LAP', 'DSK'], 'none'],
    ['one online partner keeps none', { LAP: true, DSK: false }, ['LAP', 'DSK'], 'whole'],
    ['nobody is online', { LAP: false, DSK: false }, [], 'none'],
  ] as const)('%s', (_case, keeps, online, need) => {
    const r = rig({ online: [...online] });
    Object.assign(r.engine, { keepsIndex: (key: string) => keeps[key as keyof typeof keeps] });
    expect(r.step.needs?.()).toBe(need);
  });
});

describe('the auto-sync step at rest', () => {
  it('lets go of its snapshot while nobody needs it: its next listing counts as synchronised, as at the start', () => {
    const r = rig();
    let keeps: boolean | undefined = false;
    Object.assign(r.engine, { keepsIndex: () => keeps });
    r.step.run([old('Laptop', 'a.txt')]);
    keeps = true;
    expect(r.step.needs?.()).toBe('none');
    keeps = false;
    expect(r.step.needs?.()).toBe('whole');
    r.step.run([old('Laptop', 'a.txt'), old('Laptop', 'made-meanwhile.txt')]);
    expect(r.sent()).toEqual([]);
    r.step.run([old('Laptop', 'a.txt'), old('Laptop', 'made-meanwhile.txt'), old('Laptop', 'new.txt')]);
    expect(r.sent()).toEqual([['LAP', 'new.txt']]);
  });
});
