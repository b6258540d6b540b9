import { describe, expect, it, vi } from 'vitest';
import { makeEngine } from '../../../engine/src/testing/fakes';
import { memoryStorage } from '../../../engine/src/seams';
import { saveConnectionSettings } from './settings';
import {
  normaliseMainCode, readAutoClipboard, readClipboardHistory, readDeviceSettings, readLanguage, readMainCode, readServerUrl, readTheme,
} from './storage';

describe('stored settings', () => {
  it.each([
    { stored: {}, main: 'OPEN-GROUP', url: 'wss://default.test', lang: 'en', theme: 'light' },
    { stored: { sync_main_code: '', sync_company_code: '', sync_server_url: '', sync_lang: '', sync_theme: '' },
      main: 'OPEN-GROUP', url: 'wss://default.test', lang: 'en', theme: 'light' },
    { stored: { sync_company_code: 'OLD-CODE' }, main: 'OLD-CODE', url: 'wss://default.test', lang: 'en', theme: 'light' },
    { stored: { sync_main_code: '', sync_company_code: 'OLD-CODE' }, main: 'OLD-CODE', url: 'wss://default.test', lang: 'en', theme: 'light' },
    { stored: { sync_main_code: 'NEW', sync_company_code: 'OLD-CODE', sync_server_url: 'ws://mine.test', sync_lang: 'ar', sync_theme: 'dark' },
      main: 'NEW', url: 'ws://mine.test', lang: 'ar', theme: 'dark' },
    { stored: { sync_lang: 'fr', sync_theme: 'blue' }, main: 'OPEN-GROUP', url: 'wss://default.test', lang: 'en', theme: 'light' },
  ])('$stored gives main code $main, $lang, $theme', ({ stored, main, url, lang, theme }) => {
    const storage = memoryStorage(stored as Record<string, string>);
    expect(readMainCode(storage)).toBe(main);
    expect(readServerUrl(storage, 'wss://default.test')).toBe(url);
    expect(readLanguage(storage)).toBe(lang);
    expect(readTheme(storage)).toBe(theme);
  });

  it.each([
    { value: undefined, settings: {}, history: [] },
    { value: '', settings: {}, history: [] },
    { value: '{not json', settings: {}, history: [] },
    { value: '[1,2]', settings: {}, history: [1, 2] },
    { value: '{"HW1":{"syncMode":"send_only"}}', settings: { HW1: { syncMode: 'send_only' } }, history: [] },
  ])('device settings and clipboard history stored as $value', ({ value, settings, history }) => {
    const storage = memoryStorage(value === undefined ? {} : { sync_device_settings: value, sync_clipboard_history: value });
    expect(readDeviceSettings(storage)).toEqual(settings);
    expect(readClipboardHistory(storage)).toEqual(history);
  });

  it.each([['true', true], ['false', false], ['TRUE', false], ['1', false], ['', false]])('auto clipboard stored as %j is %s', (value, on) => {
    expect(readAutoClipboard(memoryStorage({ sync_auto_clipboard: value }))).toBe(on);
  });

  it('upper-cases the whole main code as typed', () => {
    expect(normaliseMainCode('my-group 7ä')).toBe('MY-GROUP 7Ä');
  });
});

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
