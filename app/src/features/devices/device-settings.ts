// The per-device settings record, as the device settings dialog writes it and every other
// part of the application reads it. A device without a record takes every default.
import { partnerFolderName } from '../../../engine/src/device-folder';

export type SyncMode = 'send_receive' | 'send_only' | 'receive_only';
export type AutoDeleteTime = 'never' | '1m' | '1h' | '12h' | '1d' | '1w' | '30d';

export const SYNC_MODES: readonly SyncMode[] = ['send_receive', 'send_only', 'receive_only'];
export const AUTO_DELETE_TIMES: readonly AutoDeleteTime[] = ['never', '1m', '1h', '12h', '1d', '1w', '30d'];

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

/** The seven fields of the dialog. */
export interface DeviceSettingsForm {
  customName: string;
  responsiblePerson: string;
  customPath: string;
  syncMode: SyncMode;
  autoDeleteTime: AutoDeleteTime;
  syncDelete: boolean;
  includeInSharedGroup: boolean;
}

export function recordOf(settings: DeviceSettingsMap, deviceKey: string): DeviceSettingsRecord {
  const record = Object.prototype.hasOwnProperty.call(settings, deviceKey) ? settings[deviceKey] : undefined;
  return typeof record === 'object' && record !== null ? record : {};
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');

export function syncModeOf(record: DeviceSettingsRecord): SyncMode {
  return SYNC_MODES.includes(record.syncMode as SyncMode) ? (record.syncMode as SyncMode) : 'send_receive';
}

/** The dialog's fields as they open for a device. */
export function formFromRecord(record: DeviceSettingsRecord): DeviceSettingsForm {
  return {
    customName: text(record.customName),
    responsiblePerson: text(record.responsiblePerson),
    customPath: text(record.customPath),
    syncMode: syncModeOf(record),
    autoDeleteTime: AUTO_DELETE_TIMES.includes(record.autoDeleteTime as AutoDeleteTime) ? (record.autoDeleteTime as AutoDeleteTime) : 'never',
    syncDelete: record.syncDelete !== false,
    includeInSharedGroup: record.includeInSharedGroup === true,
  };
}

/** The record that Save writes: trimmed text fields only when not empty, the other four always. */
export function recordFromForm(form: DeviceSettingsForm): DeviceSettingsRecord {
  const record: DeviceSettingsRecord = {};
  const customName = form.customName.trim();
  const responsiblePerson = form.responsiblePerson.trim();
  const customPath = form.customPath.trim();
  if (customName) record.customName = customName;
  if (responsiblePerson) record.responsiblePerson = responsiblePerson;
  if (customPath) record.customPath = customPath;
  record.syncMode = form.syncMode;
  record.autoDeleteTime = form.autoDeleteTime;
  record.syncDelete = form.syncDelete;
  record.includeInSharedGroup = form.includeInSharedGroup;
  return record;
}

/** The folder to create after Save: the custom path, else the device's default folder. */
export function folderAfterSave(form: DeviceSettingsForm, pairedDevices: ReadonlyMap<string, string>, deviceKey: string): string {
  return form.customPath.trim() || partnerFolderName(pairedDevices, deviceKey);
}

/** The name shown on a card: the nickname, else the name stored at pairing. */
export function displayName(record: DeviceSettingsRecord, name: string): string {
  return text(record.customName) || name;
}
