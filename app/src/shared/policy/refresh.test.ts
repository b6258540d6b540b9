import { afterEach, describe, expect, it, vi } from 'vitest';
import { memoryStorage } from '@engine';
import { createRefresh, folderScans, SETTINGS_UNREADABLE_LOG, type ListingNeed, type RefreshContext } from './refresh';

afterEach(() => vi.restoreAllMocks());

describe('the refresh', () => {
  it('pauses its steps while the device settings cannot be read, and says so once each time', async () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const storage = memoryStorage({ sync_device_settings: '{"LAP": {"syncMode": "receive_only"' });
    const paused: boolean[] = [];
    const told = vi.fn();
    const refresh = createRefresh({
      host: { listSyncedFiles: async () => [] },
      pairedDevices: () => new Map([['LAP', 'Laptop']]),
      storage,
      setSyncedFiles: () => {},
      steps: [{ failureText: 'step failed', run: (_listing, context: RefreshContext) => void paused.push(context.paused) }],
      settingsUnreadable: told,
    });
    for (const stored of ['{"LAP": {', '[1]', '', '{}', '"text"', '"text"']) {
      if (stored !== '{"LAP": {') storage.setItem('sync_device_settings', stored);
      await refresh();
      await refresh();
    }
    expect(paused).toEqual([true, true, true, true, false, false, false, false, true, true, true, true]);
    expect(told).toHaveBeenCalledTimes(2);
    expect(errors.mock.calls).toEqual([[SETTINGS_UNREADABLE_LOG], [SETTINGS_UNREADABLE_LOG]]);
  });
});

describe('the refresh', () => {
  it('lists custom folders of paired devices and the shared group, then hands the listing to each step', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const storage = memoryStorage({ sync_device_settings: JSON.stringify({ HW1: { customPath: ' /data/desk ' }, HW2: { customPath: '  ' } }) });
    const paired = new Map([['HW1', 'Desk PC'], ['HW2', 'Laptop']]);
    expect(folderScans(paired, storage)).toEqual([
      { device_folder: 'Desk-PC', custom_path: ' /data/desk ' },
      { device_folder: 'SharedGroup', custom_path: '' },
    ]);

    const listing = [{ name: 'a.txt' }] as never[];
    const seen: string[] = [];
    const refresh = createRefresh({
      host: { listSyncedFiles: async () => listing },
      pairedDevices: () => paired,
      storage,
      setSyncedFiles: (files) => seen.push(`files ${files.length}`),
      steps: [
        { failureText: 'The auto-sync step of the refresh failed', run: () => { throw new Error('boom'); } },
        { failureText: 'Error in retention', run: (files) => { seen.push(`retention ${files === listing}`); } },
      ],
    });
    await refresh();
    expect(seen).toEqual(['files 1', 'retention true']);
    expect(console.error).toHaveBeenCalledWith('The auto-sync step of the refresh failed', expect.any(Error));
  });

  it('skips the steps when the listing fails', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const run = vi.fn();
    await createRefresh({
      host: { listSyncedFiles: () => Promise.reject('no folder') },
      pairedDevices: () => new Map(),
      storage: memoryStorage(),
      setSyncedFiles: run,
      steps: [{ failureText: 'x', run }],
    })();
    expect(run).not.toHaveBeenCalled();
    expect(console.error).toHaveBeenCalledWith('Error loading synced files', 'no folder');
  });

  it('runs one at a time: those asked for during one become a single listing after it', async () => {
    const listings: Array<() => void> = [];
    const started: number[] = [];
    const refresh = createRefresh({
      host: { listSyncedFiles: () => new Promise((resolve) => { started.push(started.length); listings.push(() => resolve([])); }) },
      pairedDevices: () => new Map(),
      storage: memoryStorage(),
      setSyncedFiles: () => {},
      steps: [],
    });
    const settled: string[] = [];
    const first = refresh().then(() => settled.push('first'));
    const later = [1, 2, 3].map((n) => refresh().then(() => settled.push(`later ${n}`)));
    await Promise.resolve();
    expect(started).toEqual([0]);
    listings[0]();
    await first;
    await vi.waitFor(() => expect(started).toEqual([0, 1]));
    expect(settled).toEqual(['first']);
    listings[1]();
    await Promise.all(later);
    expect(settled).toEqual(['first', 'later 1', 'later 2', 'later 3']);
  });
});

describe('the folder watch', () => {
  it('is asked for the listed folders at the first refresh and again only when they change', async () => {
    const storage = memoryStorage();
    const paired = new Map([['HW1', 'Desk PC']]);
    const watch = vi.fn();
    const refresh = createRefresh({ host: { listSyncedFiles: async () => [] }, pairedDevices: () => paired, storage, setSyncedFiles: () => {}, steps: [], watch });
    await refresh();
    await refresh();
    storage.setItem('sync_device_settings', JSON.stringify({ HW1: { customPath: '/data/desk' } }));
    await refresh();
    expect(watch.mock.calls).toEqual([
      [[{ device_folder: 'SharedGroup', custom_path: '' }]],
      [[{ device_folder: 'Desk-PC', custom_path: '/data/desk' }, { device_folder: 'SharedGroup', custom_path: '' }]],
    ]);
  });
});

describe('what the refresh lists', () => {
  it('lists every file only while a step needs them or they are shown, else the top of each folder, and skips steps with nothing to do', async () => {
    const asked: string[] = [];
    const seen: string[] = [];
    let autoSync: ListingNeed = 'none';
    let shown = false;
    const refresh = createRefresh({
      host: { listSyncedFiles: async (_scans, options) => (asked.push(options?.top ? 'top' : 'whole'), [{ name: 'a.txt' }] as never[]) },
      pairedDevices: () => new Map(),
      storage: memoryStorage(),
      setSyncedFiles: (files) => seen.push(`shown ${files.length}`),
      listingShown: () => shown,
      steps: [
        { failureText: 'agreement', needs: () => 'top', run: () => void seen.push('agreement') },
        { failureText: 'auto-sync', needs: () => autoSync, run: () => void seen.push('auto-sync') },
      ],
    });
    await refresh();
    expect([asked, seen]).toEqual([['top'], ['agreement']]);
    autoSync = 'whole';
    await refresh();
    autoSync = 'none';
    await refresh();
    await refresh();
    // The page lets go of the files once nothing shows them.
    expect([asked.slice(1), seen.slice(1)]).toEqual([['whole', 'top', 'top'], ['shown 1', 'agreement', 'auto-sync', 'shown 0', 'agreement', 'agreement']]);
    shown = true;
    await refresh();
    expect([asked.at(-1), seen.slice(-2)]).toEqual(['whole', ['shown 1', 'agreement']]);
  });
});
