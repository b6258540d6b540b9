// Where a partner's files live on this computer: a folder under the sync root named after the
// partner, or the absolute folder the local user chose for it.
import { LogText, StorageKey } from './protocol';
import type { KeyValueStorage } from './seams';

/**
 * Every UTF-16 code unit that is not an ASCII letter or digit, "_" or in the Arabic block
 * (U+0600 to U+06FF) becomes "-"; a character outside the BMP thus gives two hyphens.
 */
export function defaultFolderName(name: string): string {
  return name.replace(/[^A-Za-z0-9_\u0600-\u06FF]/g, '-');
}

/** The trimmed custom folder of the device's settings record, or "" when there is none. */
export function customPathOf(storage: KeyValueStorage, deviceKey: string): string {
  const text = storage.getItem(StorageKey.deviceSettings);
  if (!text) return '';
  const settings: unknown = JSON.parse(text);
  if (typeof settings !== 'object' || settings === null) return '';
  if (!Object.prototype.hasOwnProperty.call(settings, deviceKey)) return '';
  const record: unknown = (settings as Record<string, unknown>)[deviceKey];
  const customPath = typeof record === 'object' && record !== null ? (record as { customPath?: unknown }).customPath : undefined;
  return typeof customPath === 'string' ? customPath.trim() : '';
}

export function deviceFolderOrPath(storage: KeyValueStorage, deviceKey: string, name: string | undefined): string {
  try {
    const customPath = customPathOf(storage, deviceKey);
    if (customPath) return customPath;
  } catch (error) {
    console.error(LogText.customPathError, error);
  }
  return defaultFolderName(name || deviceKey);
}
