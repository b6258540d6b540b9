import { afterEach, describe, expect, it, vi } from 'vitest';
import type { FileEntry } from '../../../engine/src/host';
import type { DeviceSettingsMap } from '../lib/device-settings';
import { createAutoSync } from './autosync';
import { device, entry, fakeEngine, settingsStorage } from './fakes';

afterEach(() => vi.restoreAllMocks());

const NOW_S = 100_000;

/** Laptop (key LAP) owns folder "Laptop"; Desk (key DSK) owns the custom folder D:\Sync\Desk. */
function rig({ settings = {} as DeviceSettingsMap, online = ['LAP', 'DSK'] } = {}) {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  const engine = fakeEngine([['LAP', 'Laptop'], ['DSK', 'Desk']]);
  const storage = settingsStorage(settings);
  let devices = [device('LAP', online.includes('LAP')), device('DSK', online.includes('DSK'))];
  const broadcast = vi.fn(async () => {});
  const step = createAutoSync({ engine, storage, devices: () => devices, broadcastToSharedGroup: broadcast, now: () => NOW_S * 1000 });
  return {
    engine, broadcast, step, storage,
    setOnline(ids: string[]) { devices = devices.map((d) => ({ ...d, isOnline: ids.includes(d.id) })); },
    sent: () => engine.sendFile.mock.calls.map(([key, file]) => [key, (file as { name: string }).name]),
    notices: () => engine.sendDeleteNotification.mock.calls,
  };
}

const old = (folder: string, name: string, size = 10) => entry(folder, name, size, NOW_S - 60);

describe('the auto-sync step', () => {
  it('takes every file of the first listing as synchronised and sends nothing, even files just modified', () => {
    const r = rig();
    r.step.run([entry('Laptop', 'fresh.txt', 1, NOW_S), old('SharedGroup', 'g.txt')]);
    r.step.run([entry('Laptop', 'fresh.txt', 1, NOW_S - 60), old('SharedGroup', 'g.txt')]);
    expect(r.sent()).toEqual([]);
    expect(r.broadcast).not.toHaveBeenCalled();
    expect(r.notices()).toEqual([]);
  });

  it('sends new and recently modified files to their online owner, and broadcasts new group files', () => {
    const r = rig();
    r.step.run([old('Laptop', 'kept.txt'), old('Laptop', 'same-size.txt')]);
    r.step.run([
      old('Laptop', 'kept.txt'),
      entry('Laptop', 'same-size.txt', 10, NOW_S - 5), // rewritten with the same size, seen within 5 s
      old('laptop', 'new.txt'), // the folder's case on disk differs
      entry('Laptop', 'future.txt', 3, NOW_S + 3600),
      old('sharedgroup', 'g.txt'),
    ]);
    expect(r.sent()).toEqual([['LAP', 'same-size.txt'], ['LAP', 'new.txt'], ['LAP', 'future.txt']]);
    expect(r.engine.sendFile.mock.calls[1][1]).toEqual({ name: 'new.txt', size: 10, path: '/sync/laptop/new.txt' });
    expect(r.broadcast).toHaveBeenCalledWith({ name: 'g.txt', size: 10, path: '/sync/sharedgroup/g.txt' });
    // Everything sent is remembered, so the next refresh neither sends it again nor misses its deletion.
    r.step.run([old('Laptop', 'kept.txt')]);
    expect(r.sent()).toEqual([['LAP', 'same-size.txt'], ['LAP', 'new.txt'], ['LAP', 'future.txt']]);
    expect(r.notices().map(([key, name]) => `${key} ${name}`))
      .toEqual(['LAP same-size.txt', 'LAP new.txt', 'LAP future.txt', 'LAP g.txt', 'DSK g.txt']);
  });

  it('skips files received or sent within the last 30 seconds', () => {
    const r = rig();
    r.step.run([]);
    r.engine.recent.add('Laptop:received.txt:10');
    r.step.run([old('Laptop', 'received.txt')]);
    expect(r.sent()).toEqual([]);
    r.engine.recent.clear();
    r.step.run([old('Laptop', 'received.txt')]);
    expect(r.sent()).toEqual([]);
  });

  it('sends a file for an offline owner once it comes online, and a "receive_only" owner never', () => {
    const r = rig({ settings: { DSK: { customPath: 'D:\\Sync\\Desk', syncMode: 'receive_only' } }, online: ['DSK'] });
    r.step.run([]);
    const listing = [old('Laptop', 'waiting.txt'), old('D:\\Sync\\Desk', 'never.txt')];
    r.step.run(listing);
    r.step.run(listing);
    expect(r.sent()).toEqual([]);
    r.setOnline(['LAP', 'DSK']);
    r.step.run(listing);
    r.step.run(listing);
    expect(r.sent()).toEqual([['LAP', 'waiting.txt']]);
  });

  it('announces a deletion of a "receive_only" owner\'s synchronised file; a size change is no deletion', () => {
    const r = rig({ settings: { DSK: { customPath: ' d:/sync/DESK ', syncMode: 'receive_only' } } });
    const before = [old('D:\\Sync\\Desk', 'report.pdf'), old('Laptop', 'grows.log', 10)];
    r.step.run(before);
    r.step.run([old('Laptop', 'grows.log', 20)]);
    expect(r.notices()).toEqual([['DSK', 'report.pdf']]);
    expect(r.sent()).toEqual([['LAP', 'grows.log']]);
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

  it('announces group deletions to every online device that mirrors deletions, member or not', () => {
    const r = rig({ settings: { DSK: { syncDelete: false } } });
    r.step.run([old('SharedGroup', 'g.txt'), old('Laptop', 'mine.txt')]);
    r.storage.setItem('sync_device_settings', JSON.stringify({ DSK: { syncDelete: false }, LAP: { syncDelete: false } }));
    r.step.run([]);
    expect(r.notices()).toEqual([]);
    const r2 = rig({ settings: { DSK: { syncDelete: false } } });
    r2.step.run([old('SharedGroup', 'g.txt')]);
    r2.step.run([]);
    expect(r2.notices()).toEqual([['LAP', 'g.txt', 'SharedGroup']]);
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
