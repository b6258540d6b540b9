// A partner's device settings record, read afresh from storage at each use: the direction of
// sync (`syncMode`), whether its deletion notices are applied (`syncDelete`) and whether it
// takes part in the shared group (`includeInSharedGroup`).
import { StorageKey, SyncMode, type Language } from './protocol';
import type { KeyValueStorage } from './seams';

/** The device's record, or undefined when there is none. Throws when the stored text is not JSON. */
function recordOf(storage: KeyValueStorage, deviceKey: string): Record<string, unknown> | undefined {
  const text = storage.getItem(StorageKey.deviceSettings);
  if (!text) return undefined;
  const settings: unknown = JSON.parse(text);
  if (typeof settings !== 'object' || settings === null || !Object.prototype.hasOwnProperty.call(settings, deviceKey)) return undefined;
  const record: unknown = (settings as Record<string, unknown>)[deviceKey];
  return typeof record === 'object' && record !== null ? (record as Record<string, unknown>) : undefined;
}

/** "send_only" or "receive_only" when the record says so, else "send_receive". Throws on unreadable settings. */
export function syncModeOf(storage: KeyValueStorage, deviceKey: string): string {
  const mode = recordOf(storage, deviceKey)?.syncMode;
  return mode === SyncMode.sendOnly || mode === SyncMode.receiveOnly ? mode : SyncMode.sendReceive;
}

/** Deletions are mirrored unless the record says exactly false. Throws on unreadable settings. */
export function syncDeleteOf(storage: KeyValueStorage, deviceKey: string): boolean {
  return recordOf(storage, deviceKey)?.syncDelete !== false;
}

/** Files and deletions of the shared group are taken from the device only when its record says exactly true. */
export function sharedGroupOf(storage: KeyValueStorage, deviceKey: string): boolean {
  try {
    return recordOf(storage, deviceKey)?.includeInSharedGroup === true;
  } catch {
    return false;
  }
}

export function languageOf(storage: KeyValueStorage): Language {
  try {
    return storage.getItem(StorageKey.lang) === 'ar' ? 'ar' : 'en';
  } catch {
    return 'en';
  }
}
