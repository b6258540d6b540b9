// The device settings dialog's seven fields: how they open from a device's record and the
// record that Save writes. The record itself (its reading, defaults and folder rule) is the
// engine's device-settings module.
import {
  autoDeleteTimeIn, customNameIn, customPathIn, partnerFolderName, responsiblePersonIn, syncDeleteIn, inSharedGroup, syncModeIn,
  type AutoDeleteTime, type DeviceSettingsRecord, type SyncMode,
} from '@engine';

export interface DeviceSettingsForm {
  customName: string;
  responsiblePerson: string;
  customPath: string;
  syncMode: SyncMode;
  autoDeleteTime: AutoDeleteTime;
  syncDelete: boolean;
  includeInSharedGroup: boolean;
}

/** The dialog's fields as they open for a device. */
export function formFromRecord(record: DeviceSettingsRecord): DeviceSettingsForm {
  return {
    customName: customNameIn(record),
    responsiblePerson: responsiblePersonIn(record),
    customPath: typeof record.customPath === 'string' ? record.customPath : '',
    syncMode: syncModeIn(record),
    autoDeleteTime: autoDeleteTimeIn(record),
    syncDelete: syncDeleteIn(record),
    includeInSharedGroup: inSharedGroup(record),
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
  return customPathIn(form) || partnerFolderName(pairedDevices, deviceKey);
}
