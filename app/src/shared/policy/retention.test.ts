import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DeviceSettingsMap, FileEntry } from '@engine';
import { createRefresh } from './refresh';
import { entry, settingsStorage } from './fakes';
import { createRetention } from './retention';

afterEach(() => vi.restoreAllMocks());

const NOW_S = 1_000_000;
const at = (folder: string, name: string, modified: number) => entry(folder, name, 1, modified);

function rig(settings: DeviceSettingsMap, paired: [string, string][] = [['LAP', 'Laptop'], ['OLD', 'Gone']]) {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  const deleted: string[] = [];
  const relisted: FileEntry[] = [at('Laptop', 'after.txt', NOW_S)];
  const versions: FileEntry[] = [];
  const host = {
    deleteFile: vi.fn(async (folder: string, name: string) => { deleted.push(`${folder}/${name}`); return null; }),
    listSyncedFiles: vi.fn(async (_scans: unknown, options?: { versions?: boolean }) => (options?.versions ? versions : relisted)),
  };
  const setSyncedFiles = vi.fn();
  const storage = settingsStorage(settings);
  const sweep = createRetention({ host, storage, pairedDevices: () => new Map(paired), now: () => NOW_S * 1000 + 999 });
  const scans = [{ device_folder: 'SharedGroup', custom_path: '' }];
  const run = (listing: FileEntry[], paused = false) => sweep.run(listing, { scans, setSyncedFiles, paused });
  /** The listings asked for beyond the sweep of the replaced copies. */
  const relistings = () => host.listSyncedFiles.mock.calls.filter(([, options]) => !options?.versions);
  return { host, deleted, sweep, run, setSyncedFiles, relisted, versions, relistings, storage };
}

describe('the retention sweep', () => {
  it('deletes what is older than the limit, strictly, and lists again once', async () => {
    const r = rig({ LAP: { autoDeleteTime: '1m' } });
    await r.run([
      at('Laptop', 'future.txt', NOW_S + 600),
      at('Laptop', 'sixty.txt', NOW_S - 60),
      at('Laptop', 'sixty-one.txt', NOW_S - 61),
      at('Laptop', 'epoch.txt', 0),
    ]);
    expect(r.deleted).toEqual(['Laptop/sixty-one.txt', 'Laptop/epoch.txt']);
    expect(r.relistings()).toEqual([[[{ device_folder: 'SharedGroup', custom_path: '' }]]]);
    expect(r.setSyncedFiles).toHaveBeenCalledWith(r.relisted);
    expect(console.log).toHaveBeenCalledWith('Auto-deleting expired file: sixty-one.txt from folder: Laptop (Age: 61s, Policy: 1m)');
  });

  it.each([
    ['no record', {}],
    ['a record without a period', { LAP: { syncMode: 'send_only' } }],
    ['an empty period', { LAP: { autoDeleteTime: '' } }],
    ['"never"', { LAP: { autoDeleteTime: 'never' } }],
    ['an unknown period', { LAP: { autoDeleteTime: '2d' } }],
  ] as [string, DeviceSettingsMap][])('keeps everything with %s, and lists nothing again', async (_, settings) => {
    const r = rig(settings);
    await r.run([at('Laptop', 'ancient.txt', 0)]);
    expect(r.deleted).toEqual([]);
    expect(r.relistings()).toEqual([]);
    expect(r.setSyncedFiles).not.toHaveBeenCalled();
  });

  it('never sweeps the shared group (in any case), unowned folders or folders of unpaired devices', async () => {
    const r = rig({ LAP: { autoDeleteTime: '1m' }, OLD: { autoDeleteTime: '1m' } }, [['LAP', 'Laptop']]);
    await r.run([at('SHAREDGROUP', 'g.txt', 0), at('sharedGroup', 'h.txt', 0), at('Updates', 'u.exe', 0), at('Gone', 'x.txt', 0)]);
    expect(r.deleted).toEqual([]);
  });

  it('sweeps a custom folder whatever its case, slashes and surrounding blanks', async () => {
    const r = rig({ LAP: { customPath: '  D:\\Sync\\Laptop ', autoDeleteTime: '1h' } });
    await r.run([at('d:/sync/LAPTOP', 'old.txt', NOW_S - 3601), at('Laptop', 'default-folder.txt', 0)]);
    expect(r.deleted).toEqual(['d:/sync/LAPTOP/old.txt']);
  });

  it('stops at a refused deletion, lists nothing again, and the refresh logs it once', async () => {
    const r = rig({ LAP: { autoDeleteTime: '1m' } });
    r.host.deleteFile.mockImplementationOnce(async (folder, name) => { r.deleted.push(`${folder}/${name}`); return null; })
      .mockRejectedValueOnce('The process cannot access the file because it is being used by another process.');
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const listing = [at('Laptop', 'a', 0), at('Laptop', 'b', 0), at('Laptop', 'c', 0)];
    r.host.listSyncedFiles.mockClear();
    const refresh = createRefresh({
      host: { listSyncedFiles: async () => listing }, pairedDevices: () => new Map([['LAP', 'Laptop']]), storage: r.storage,
      setSyncedFiles: r.setSyncedFiles, steps: [r.sweep],
    });
    await refresh();
    expect(r.deleted).toEqual(['Laptop/a']);
    expect(r.host.deleteFile.mock.calls.map(([, name]) => name)).toEqual(['a', 'b']);
    expect(r.setSyncedFiles.mock.calls).toEqual([[listing]]);
    expect(errors.mock.calls).toEqual([['The retention sweep of the refresh failed', expect.stringContaining('being used')]]);
  });

  it('sweeps the copies that edits replaced by their folder\'s limit, else after 30 days, once a minute', async () => {
    const r = rig({ LAP: { autoDeleteTime: '1h' } }, [['LAP', 'Laptop'], ['PHN', 'Phone']]);
    r.versions.push(
      at('Laptop/.versions', 'a~20250101-000000.txt', NOW_S - 3601),
      at('Laptop/.versions', 'b~20250101-000000.txt', NOW_S - 3600),
      at('Phone/.versions', 'c~20250101-000000.txt', NOW_S - 2592001),
      at('Phone/.versions', 'd~20250101-000000.txt', NOW_S - 2592000),
      at('SharedGroup/.versions', 'e~20250101-000000.txt', NOW_S - 2592001),
    );
    await r.run([]);
    expect(r.deleted).toEqual(['Laptop/.versions/a~20250101-000000.txt', 'Phone/.versions/c~20250101-000000.txt', 'SharedGroup/.versions/e~20250101-000000.txt']);
    expect(r.relistings()).toEqual([]);
    await r.run([]);
    expect(r.host.listSyncedFiles.mock.calls.length).toBe(1);
  });

  it('sweeps nothing while the device settings cannot be read', async () => {
    const r = rig({ LAP: { autoDeleteTime: '1m' } });
    r.versions.push(at('Laptop/.versions', 'a~20250101-000000.txt', 0));
    await r.run([at('Laptop', 'old.txt', 0)], true);
    expect(r.deleted).toEqual([]);
    expect(r.host.listSyncedFiles).not.toHaveBeenCalled();
  });
});
