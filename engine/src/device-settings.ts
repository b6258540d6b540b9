// A partner's device settings record: one JSON object under "sync_device_settings", keyed by
// device key, that the device settings dialog writes and the engine and the application read,
// afresh at each use. A device without a record, or a record without a field, takes the
// defaults below. This module is the only one that parses the record.
import { StorageKey, SyncMode, type Language } from './protocol';
import type { KeyValueStorage } from './seams';

export const SYNC_MODES: readonly SyncMode[] = [SyncMode.sendReceive, SyncMode.sendOnly, SyncMode.receiveOnly];
export const AUTO_DELETE_TIMES = ['never', '1m', '1h', '12h', '1d', '1w', '30d'] as const;
export type AutoDeleteTime = (typeof AUTO_DELETE_TIMES)[number];

export interface DeviceSettingsRecord {
  customName?: string;
  responsiblePerson?: string;
  customPath?: string;
  syncMode?: SyncMode;
  autoDeleteTime?: AutoDeleteTime;
  syncDelete?: boolean;
  includeInSharedGroup?: boolean;
}

export type DeviceSettingsMap = Record<string, DeviceSettingsRecord>;

const isMap = (value: unknown): value is DeviceSettingsMap => typeof value === 'object' && value !== null && !Array.isArray(value);

/** The stored map. Throws when the stored text is not JSON; anything else that is not an object reads as none. */
export function readDeviceSettingsStrict(storage: Pick<KeyValueStorage, 'getItem'>): DeviceSettingsMap {
  const text = storage.getItem(StorageKey.deviceSettings);
  if (!text) return {};
  const value: unknown = JSON.parse(text);
  return isMap(value) ? value : {};
}

/** The stored map; none while the storage or the stored text cannot be read. */
export function readDeviceSettings(storage: Pick<KeyValueStorage, 'getItem'>): DeviceSettingsMap {
  try {
    return readDeviceSettingsStrict(storage);
  } catch {
    return {};
  }
}

/** False when a value is stored that is not a JSON object: what was set cannot be known. */
export function deviceSettingsReadable(storage: Pick<KeyValueStorage, 'getItem'>): boolean {
  let text: string | null;
  try {
    text = storage.getItem(StorageKey.deviceSettings);
  } catch {
    return true;
  }
  if (!text) return true;
  try {
    return isMap(JSON.parse(text));
  } catch {
    return false;
  }
}

/** Whether the device has a record of its own (not just the defaults); inherited keys do not count. */
export function hasRecord(settings: DeviceSettingsMap, deviceKey: string): boolean {
  const record = Object.prototype.hasOwnProperty.call(settings, deviceKey) ? settings[deviceKey] : undefined;
  return typeof record === 'object' && record !== null;
}

export function recordOf(settings: DeviceSettingsMap, deviceKey: string): DeviceSettingsRecord {
  return hasRecord(settings, deviceKey) ? settings[deviceKey] : {};
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');

/** The direction: "send_only" or "receive_only" when the record says so, else "send_receive". */
export function syncModeIn(record: DeviceSettingsRecord): SyncMode {
  return SYNC_MODES.includes(record.syncMode as SyncMode) ? (record.syncMode as SyncMode) : SyncMode.sendReceive;
}

/**
 * The direction rule, owned here: this computer sends files, clipboard texts and deletion
 * notices to a device unless it is set to receive only from it...
 */
export function maySendTo(record: DeviceSettingsRecord): boolean {
  return syncModeIn(record) !== SyncMode.receiveOnly;
}

/** ...and takes files from a device unless it is set to send only to it. */
export function mayAcceptFrom(record: DeviceSettingsRecord): boolean {
  return syncModeIn(record) !== SyncMode.sendOnly;
}

/** How long the device's files are kept; "never" unless the record names a known period. */
export function autoDeleteTimeIn(record: DeviceSettingsRecord): AutoDeleteTime {
  return AUTO_DELETE_TIMES.includes(record.autoDeleteTime as AutoDeleteTime) ? (record.autoDeleteTime as AutoDeleteTime) : 'never';
}

/** Deletions are mirrored unless the record says exactly false. */
export function syncDeleteIn(record: DeviceSettingsRecord): boolean {
  return record.syncDelete !== false;
}

/** The device takes part in the shared group only when the record says exactly true. */
export function inSharedGroup(record: DeviceSettingsRecord): boolean {
  return record.includeInSharedGroup === true;
}

export function customNameIn(record: DeviceSettingsRecord): string {
  return text(record.customName);
}

export function responsiblePersonIn(record: DeviceSettingsRecord): string {
  return text(record.responsiblePerson);
}

/** The custom folder, trimmed; "" when there is none. */
export function customPathIn(record: DeviceSettingsRecord): string {
  return text(record.customPath).trim();
}

/** The name shown for a device: the nickname, else the name stored at pairing. */
export function displayName(record: DeviceSettingsRecord, name: string): string {
  return customNameIn(record) || name;
}

/** The folder rule: a device's files live in its custom folder when it has one, else in its default folder. */
export function deviceFolderOf(settings: DeviceSettingsMap, deviceKey: string, defaultFolder: string): string {
  return customPathIn(recordOf(settings, deviceKey)) || defaultFolder;
}

// ---- Read afresh from storage by the engine -------------------------------------------------

/** The device's direction. Throws on unreadable settings. */
export function syncModeOf(storage: KeyValueStorage, deviceKey: string): SyncMode {
  return syncModeIn(settingsOf(storage, deviceKey));
}

/** The device's record as stored now. Throws on unreadable settings. */
export function settingsOf(storage: KeyValueStorage, deviceKey: string): DeviceSettingsRecord {
  return recordOf(readDeviceSettingsStrict(storage), deviceKey);
}

/** Whether the device's deletion notices are applied. Throws on unreadable settings. */
export function syncDeleteOf(storage: KeyValueStorage, deviceKey: string): boolean {
  return syncDeleteIn(recordOf(readDeviceSettingsStrict(storage), deviceKey));
}

/** Files and deletions of the shared group are taken from the device only when its record says so. */
export function sharedGroupOf(storage: KeyValueStorage, deviceKey: string): boolean {
  return inSharedGroup(recordOf(readDeviceSettings(storage), deviceKey));
}

/** The device's custom folder, trimmed, or "". Throws on unreadable settings. */
export function customPathOf(storage: KeyValueStorage, deviceKey: string): string {
  return customPathIn(recordOf(readDeviceSettingsStrict(storage), deviceKey));
}

export function languageOf(storage: Pick<KeyValueStorage, 'getItem'>): Language {
  try {
    return storage.getItem(StorageKey.lang) === 'ar' ? 'ar' : 'en';
  } catch {
    return 'en';
  }
}
