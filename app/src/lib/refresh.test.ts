import { afterEach, describe, expect, it, vi } from 'vitest';
import { memoryStorage } from '../../../engine/src/seams';
import { createRefresh, SETTINGS_UNREADABLE_LOG, type RefreshContext } from './refresh';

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
