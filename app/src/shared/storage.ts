// The application's persistent settings: strings under fixed keys of the page's key-value
// storage. An empty stored value counts as absent everywhere, and JSON that does not parse
// counts as absent too.
import { DEFAULT_MAIN_CODE, StorageKey } from '../../../engine/src/protocol';
import type { DeviceSettingsMap } from './device-settings';

/** Every key the UI layer uses, the engine's own included. */
export const AppStorageKey = {
  ...StorageKey,
  lang: 'sync_lang',
  theme: 'sync_theme',
  serverUrl: 'sync_server_url',
  mainCode: 'sync_main_code',
  companyCode: 'sync_company_code',
  clipboardHistory: 'sync_clipboard_history',
  autoClipboard: 'sync_auto_clipboard',
} as const;

export type Language = 'ar' | 'en';
export type Theme = 'light' | 'dark';

/** The part of the Web Storage interface the application needs. */
export interface SettingsStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

/** The stored value, or null when it is missing or empty. */
export function readText(storage: SettingsStorage, key: string): string | null {
  try {
    const value = storage.getItem(key);
    return value ? value : null;
  } catch {
    return null;
  }
}

/** Writes a value; a storage that refuses the write leaves the setting for this run only. */
export function writeText(storage: SettingsStorage, key: string, value: string): void {
  try {
    storage.setItem(key, value);
  } catch (error) {
    console.error(`Error writing ${key}`, error);
  }
}

function readJson(storage: SettingsStorage, key: string): unknown {
  const text = readText(storage, key);
  if (text === null) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

export function readLanguage(storage: SettingsStorage): Language {
  return readText(storage, AppStorageKey.lang) === 'ar' ? 'ar' : 'en';
}

export function readTheme(storage: SettingsStorage): Theme {
  return readText(storage, AppStorageKey.theme) === 'dark' ? 'dark' : 'light';
}

/** The stored server URL, or the built-in default. */
export function readServerUrl(storage: SettingsStorage, defaultUrl: string): string {
  return readText(storage, AppStorageKey.serverUrl) ?? defaultUrl;
}

/** The stored server URL as the Settings field shows it: empty while none is stored. */
export function readServerUrlInput(storage: SettingsStorage): string {
  return readText(storage, AppStorageKey.serverUrl) ?? '';
}

export function readMainCode(storage: SettingsStorage): string {
  return readText(storage, AppStorageKey.mainCode) ?? readText(storage, AppStorageKey.companyCode) ?? DEFAULT_MAIN_CODE;
}

/** False when a value is stored under the device settings key that is not a JSON object. */
export function deviceSettingsReadable(storage: SettingsStorage): boolean {
  if (readText(storage, AppStorageKey.deviceSettings) === null) return true;
  const value = readJson(storage, AppStorageKey.deviceSettings);
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function readDeviceSettings(storage: SettingsStorage): DeviceSettingsMap {
  const value = readJson(storage, AppStorageKey.deviceSettings);
  return typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as DeviceSettingsMap) : {};
}

export function readClipboardHistory<T = unknown>(storage: SettingsStorage): T[] {
  const value = readJson(storage, AppStorageKey.clipboardHistory);
  return Array.isArray(value) ? (value as T[]) : [];
}

export function readAutoClipboard(storage: SettingsStorage): boolean {
  return readText(storage, AppStorageKey.autoClipboard) === 'true';
}

/** The main code as the field keeps it: the whole value in upper case. */
export function normaliseMainCode(typed: string): string {
  return typed.toUpperCase();
}
