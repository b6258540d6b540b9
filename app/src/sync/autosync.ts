// The auto-sync step of the refresh: from the difference between this listing and the files
// that count as synchronised (the snapshot), it sends what was added or changed in a partner's
// folder to that partner, broadcasts what was added to the shared group, and announces what
// disappeared. It runs from start to end without waiting, so two refreshes never interleave
// inside it; the sends and notices it starts run in the background.
import type { DeviceListEntry, PathFile, SyncEngine } from '../../../engine/src';
import { fileKey } from '../../../engine/src/recently-processed';
import { SHARED_GROUP_FOLDER } from '../../../engine/src/protocol';
import type { FileEntry } from '../../../engine/src/host';
import { recordOf, syncModeOf } from '../lib/device-settings';
import type { RefreshStep } from '../lib/refresh';
import { readDeviceSettings, type SettingsStorage } from '../lib/storage';
import { isSharedGroup, ownerLookup } from './owners';

/** A file modified this many seconds ago or less counts as recently modified. */
export const RECENT_MODIFICATION_S = 5;

export const AutoSyncText = {
  failure: 'Error processing auto-sync in loadSyncedFiles',
  groupFile: (name: string) => `[Auto-Sync] Detected new/modified group file "${name}" in SharedGroup folder. Broadcasting to all...`,
  file: (name: string, device: string) => `[Auto-Sync] Detected new/modified file "${name}" on disk. Auto-sending to peer ${device}...`,
  groupDeletion: (name: string) =>
    `[Auto-Sync] Detected group file deletion of "${name}" in SharedGroup. Propagating deletion to all online devices...`,
  deletion: (name: string, device: string) =>
    `[Auto-Sync] Detected file deletion of "${name}" on local disk. Propagating deletion to peer ${device}...`,
  broadcastFailed: '[Auto-Sync] Group broadcast failed',
  sendFailed: '[Auto-Sync] Auto-send failed',
  noticeFailed: '[Auto-Sync] Deletion notice failed',
} as const;

export type AutoSyncEngine = Pick<
  SyncEngine,
  'getPairedDevices' | 'sendFile' | 'sendDeleteNotification' | 'addToRecentlyProcessed' | 'isRecentlyProcessed'
>;

export interface AutoSyncDeps {
  engine: AutoSyncEngine;
  storage: SettingsStorage;
  /** The current device list, for online state and names. */
  devices(): DeviceListEntry[];
  broadcastToSharedGroup(file: PathFile): Promise<void>;
  /** Milliseconds since 1970. */
  now(): number;
}

/** What a snapshot key was built from; the listing's own entries serve as such. */
type SnapshotEntry = Pick<FileEntry, 'device_folder' | 'name'>;

export interface AutoSync extends RefreshStep {
  run(listing: FileEntry[]): void;
}

export function createAutoSync(deps: AutoSyncDeps): AutoSync {
  let snapshot = new Map<string, SnapshotEntry>();
  let firstScan = true;

  /** Starts work without waiting for it; its failure is only logged. */
  const background = (start: () => Promise<unknown>, failureText: string) => {
    try {
      start().catch((error) => console.error(failureText, error));
    } catch (error) {
      console.error(failureText, error);
    }
  };

  function run(listing: FileEntry[]): void {
    const current = new Map<string, FileEntry>();
    for (const entry of listing) current.set(fileKey(entry.device_folder, entry.name, entry.size), entry);

    if (firstScan) {
      snapshot = current;
      firstScan = false;
      return;
    }

    const { engine } = deps;
    const settings = readDeviceSettings(deps.storage);
    const ownerOf = ownerLookup(engine.getPairedDevices(), settings);
    const online = new Map<string, DeviceListEntry>();
    const devices = deps.devices();
    for (const device of devices) if (device.isOnline && !online.has(device.id)) online.set(device.id, device);
    const nowSeconds = Math.floor(deps.now() / 1000);

    for (const [key, entry] of current) {
      const isNew = !snapshot.has(key);
      const recentlyModified = nowSeconds - entry.modified <= RECENT_MODIFICATION_S;
      if ((!isNew && !recentlyModified) || engine.isRecentlyProcessed(key)) continue;
      const file: PathFile = { name: entry.name, size: entry.size, path: entry.full_path };
      if (isSharedGroup(entry.device_folder)) {
        console.log(AutoSyncText.groupFile(entry.name));
        engine.addToRecentlyProcessed(key);
        background(() => deps.broadcastToSharedGroup(file), AutoSyncText.broadcastFailed);
        continue;
      }
      const owner = ownerOf(entry.device_folder);
      const device = owner === undefined ? undefined : online.get(owner);
      if (owner === undefined || !device || syncModeOf(recordOf(settings, owner)) === 'receive_only') continue;
      console.log(AutoSyncText.file(entry.name, device.name));
      engine.addToRecentlyProcessed(key);
      background(() => engine.sendFile(owner, file), AutoSyncText.sendFailed);
    }

    // Folder and name of every listed file, made only when some snapshot key is missing.
    let stillListed: Set<string> | undefined;
    const listed = (folder: string, name: string) => {
      if (!stillListed) stillListed = new Set(listing.map((entry) => `${entry.device_folder}\u0000${entry.name}`));
      return stillListed.has(`${folder}\u0000${name}`);
    };
    for (const [key, { device_folder: folder, name }] of snapshot) {
      if (current.has(key) || listed(folder, name)) continue;
      if (isSharedGroup(folder)) {
        console.log(AutoSyncText.groupDeletion(name));
        for (const device of devices) {
          if (device.isOnline && recordOf(settings, device.id).syncDelete !== false) {
            background(() => engine.sendDeleteNotification(device.id, name, SHARED_GROUP_FOLDER), AutoSyncText.noticeFailed);
          }
        }
        continue;
      }
      const owner = ownerOf(folder);
      const device = owner === undefined ? undefined : online.get(owner);
      if (owner === undefined || !device || recordOf(settings, owner).syncDelete === false) continue;
      console.log(AutoSyncText.deletion(name, device.name));
      background(() => engine.sendDeleteNotification(owner, name), AutoSyncText.noticeFailed);
    }

    // The current keys already synchronised or just sent or received; usually all of them.
    const left: string[] = [];
    for (const key of current.keys()) if (!snapshot.has(key) && !engine.isRecentlyProcessed(key)) left.push(key);
    for (const key of left) current.delete(key);
    snapshot = current;
  }

  return { failureText: AutoSyncText.failure, run };
}
