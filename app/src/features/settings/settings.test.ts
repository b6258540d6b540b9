import { describe, expect, it, vi } from 'vitest';
import { makeEngine } from '@engine/testing';
import { MAX_LIMIT_KIB, memoryStorage } from '@engine';
import { readMainCode, readServerUrl } from '../../shared/storage';
import { applySpeedLimits, limitField, saveConnectionSettings, typedLimit } from './settings';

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

describe('the speed limit fields', () => {
  it.each([
    ['', ''],
    ['2048', '2048'],
    ['0', '0'],
    ['007', '7'],
    ['1 024 KiB', '1024'],
    ['-5', '5'],
    ['99999999999', String(MAX_LIMIT_KIB)],
  ])('keep %j as %j', (typed, kept) => expect(typedLimit(typed)).toBe(kept));

  it('apply what they stand for to the engine, empty and 0 as no limit, and show a stored limit', () => {
    const test = makeEngine();
    applySpeedLimits(test.engine, { upload: '2048', download: '' });
    expect(test.engine.getSpeedLimits()).toEqual({ upload: 2048, download: 0 });
    applySpeedLimits(test.engine, { upload: '0', download: '512' });
    expect(test.engine.getSpeedLimits()).toEqual({ upload: 0, download: 512 });
    expect([limitField(0), limitField(512)]).toEqual(['', '512']);
  });
});
