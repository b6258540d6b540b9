import { describe, expect, it, vi } from 'vitest';
import { makeEngine } from '@engine/testing';
import { memoryStorage } from '@engine';
import { readMainCode, readServerUrl } from '../../shared/storage';
import { saveConnectionSettings } from './settings';

describe('Save & Apply', () => {
  it('stores the main code under both keys and reconnects with the typed values', () => {
    const storage = memoryStorage({ sync_company_code: 'OLD-CODE' });
    const connect = vi.fn();
    saveConnectionSettings(storage, { connect }, { serverUrl: 'ws://other.test', mainCode: 'TEAM-2' });
    expect(Object.fromEntries(storage.items)).toEqual({ sync_server_url: 'ws://other.test', sync_main_code: 'TEAM-2', sync_company_code: 'TEAM-2' });
    expect(connect).toHaveBeenCalledWith('ws://other.test', 'TEAM-2');
  });

  it('with empty fields stores empty strings: the running engine keeps its values, the next start takes the defaults', () => {
    vi.spyOn(console, 'log').mockImplementation(() => {});
    const test = makeEngine();
    test.engine.connect('ws://first.test', 'TEAM-1');
    const storage = memoryStorage({ sync_server_url: 'ws://first.test', sync_main_code: 'TEAM-1', sync_company_code: 'TEAM-1' });

    saveConnectionSettings(storage, test.engine, { serverUrl: '', mainCode: '' });

    expect(Object.fromEntries(storage.items)).toEqual({ sync_server_url: '', sync_main_code: '', sync_company_code: '' });
    expect(test.engine.serverUrl).toBe('ws://first.test');
    expect(test.engine.mainCode).toBe('TEAM-1');
    expect(readServerUrl(storage, 'wss://default.test')).toBe('wss://default.test');
    expect(readMainCode(storage)).toBe('OPEN-GROUP');
    vi.restoreAllMocks();
  });
});
