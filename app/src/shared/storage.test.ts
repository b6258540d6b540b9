import { describe, expect, it } from 'vitest';
import { languageOf, memoryStorage, readDeviceSettings } from '@engine';
import { normaliseMainCode, readAutoClipboard, readClipboardHistory, readMainCode, readServerUrl, readTheme } from './storage';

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
    expect(languageOf(storage)).toBe(lang);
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
