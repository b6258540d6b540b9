// Fakes for the tests of the sync steps: an engine that records what it is asked to do, with
// its own memory of recently processed files, and file entries.
import { vi } from 'vitest';
import { memoryStorage, type DeviceListEntry, type DeviceSettingsMap, type FileEntry } from '@engine';

export function fakeEngine(paired: [string, string][] = []) {
  const recent = new Set<string>();
  /** Folders (in small letters) that a partner's files are landing in. */
  const landing = new Set<string>();
  return {
    recent,
    landing,
    isLandingIn: (folder: string) => landing.has(folder.toLowerCase()),
    getPairedDevices: () => new Map(paired),
    sendFile: vi.fn(async (..._args: unknown[]) => {}),
    sendDeleteNotification: vi.fn(async (..._args: unknown[]) => {}),
    /** The partner moves its copy (true) or not (false). */
    moveFile: vi.fn(async (..._args: unknown[]) => true),
    addToRecentlyProcessed: vi.fn((key: string) => void recent.add(key)),
    isRecentlyProcessed: (key: string) => recent.has(key),
  };
}

export function device(id: string, isOnline = true, name = `${id}-name`): DeviceListEntry {
  return { id, name, isOnline, transferProgress: 0, transferType: null, isStable: true, isVerified: true };
}

export function entry(device_folder: string, name: string, size: number, modified = 1000): FileEntry {
  return { name, size, modified, file_type: 'other', device_folder, full_path: `/sync/${device_folder}/${name}` };
}

export function settingsStorage(settings: DeviceSettingsMap = {}) {
  return memoryStorage({ sync_device_settings: JSON.stringify(settings) });
}
