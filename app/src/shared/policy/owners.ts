// Which paired device a listed folder belongs to. A device's folder is its custom path when it
// has one, otherwise the folder named after it under the sync root; the listing's
// `device_folder` is compared with it without regard to letter case, slash direction or
// surrounding blanks. When several devices match, the first in registry order owns it.
import {
  deviceFolderOf, inSharedGroup, normaliseFolder, partnerFolderNames, recordOf, SHARED_GROUP_FOLDER, syncDeleteIn,
  type DeviceListEntry, type DeviceSettingsMap,
} from '@engine';

/** The shared group's folder, in whatever letter case the disk gives it. */
export function isSharedGroup(folder: string): boolean {
  return folder.toLowerCase() === SHARED_GROUP_FOLDER.toLowerCase();
}

/** A lookup from a listed `device_folder` to its owner's device key, built once per refresh. */
export function ownerLookup(pairedDevices: Map<string, string>, settings: DeviceSettingsMap): (folder: string) => string | undefined {
  const owners = new Map<string, string>();
  for (const [deviceKey, defaultFolder] of partnerFolderNames(pairedDevices)) {
    const folder = normaliseFolder(deviceFolderOf(settings, deviceKey, defaultFolder));
    if (!owners.has(folder)) owners.set(folder, deviceKey);
  }
  const known = new Map<string, string | undefined>();
  return (folder) => {
    if (!known.has(folder)) known.set(folder, owners.get(normaliseFolder(folder)));
    return known.get(folder);
  };
}

/** The devices a shared-group deletion goes to: online members that mirror deletions. */
export function groupDeletionTargets(devices: readonly DeviceListEntry[], settings: DeviceSettingsMap): DeviceListEntry[] {
  return devices.filter((device) => {
    const record = recordOf(settings, device.id);
    return device.isOnline && inSharedGroup(record) && syncDeleteIn(record);
  });
}
