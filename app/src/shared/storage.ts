// The application's persistent settings: strings under fixed keys of the page's key-value
// storage. An empty stored value counts as absent everywhere, and JSON that does not parse
// counts as absent too.
import { DEFAULT_MAIN_CODE } from '@engine';

/** The keys only the application uses; the engine's own (the language and the device settings among them) are its StorageKey. */
export const AppStorageKey = {
  theme: 'sync_theme',
  serverUrl: 'sync_server_url',
  mainCode: 'sync_main_code',
  /**
   * The main code under its older key. Read when the main code's own key holds nothing (a
   * profile from before that key), and written beside it, so that an older version of the
   * program started on the same profile still joins the same group.
   */
  companyCode: 'sync_company_code',
  clipboardHistory: 'sync_clipboard_history',
  autoClipboard: 'sync_auto_clipboard',
  /** Files sent from the command line with --queue to devices that were offline: {deviceKey: files}. */
  commandQueue: 'sync_command_queue',
  /** The last 1,000 transfers, newest first (see features/transfers/history.ts). */
  transferHistory: 'sync_transfer_history',
} as const;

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
