import { afterEach, describe, expect, it, vi } from 'vitest';
import { memoryStorage } from '@engine';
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
});
