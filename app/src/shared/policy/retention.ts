// The retention sweep, the last step of the refresh: every file in a paired device's folder
// that is older than the device's retention period is deleted. The shared group and folders
// without an owner are never swept. The sweep sends no deletion notice itself: the next
// auto-sync step finds the files missing and announces them. The copies that arriving edits
// replaced (each device folder's ".versions") are swept by the same limits, or after 30 days
// where a device keeps its files forever.
import {
  autoDeleteTimeIn, hasRecord, readDeviceSettings, VERSIONS_FOLDER,
  type DeviceSettingsMap, type FileEntry, type FolderScan, type HostCommands,
} from '@engine';
import type { SettingsStorage } from '../storage';
import type { ListingNeed, RefreshContext, RefreshStep } from './refresh';
import { isSharedGroup, ownerLookup } from './owners';

/** Seconds a file is kept, by the device's `autoDeleteTime`; any other value keeps files forever. */
export const RETENTION_LIMITS: ReadonlyMap<string, number> = new Map([
  ['1m', 60],
  ['1h', 3600],
  ['12h', 43200],
  ['1d', 86400],
  ['1w', 604800],
  ['30d', 2592000],
]);

export const RetentionText = {
  failure: 'The retention sweep of the refresh failed',
  deleting: (name: string, folder: string, age: number, policy: string) =>
    `Auto-deleting expired file: ${name} from folder: ${folder} (Age: ${age}s, Policy: ${policy})`,
} as const;

/** A replaced copy in a ".versions" folder is kept this long when its device keeps files forever. */
export const VERSIONS_KEPT_S = 2592000;
/** The ".versions" folders are swept at most this often. */
export const VERSIONS_SWEEP_MS = 60_000;
const VERSIONS_SUFFIX = `/${VERSIONS_FOLDER}`;

export interface RetentionDeps {
  host: Pick<HostCommands, 'deleteFile' | 'listSyncedFiles'>;
  pairedDevices(): Map<string, string>;
  storage: SettingsStorage;
  /** Milliseconds since 1970. */
  now(): number;
  /** Marks a file as removed here only, before it goes, so that its removal never reaches a partner. */
  expire?(folder: string, name: string): Promise<void>;
}

export interface Retention extends RefreshStep {
  run(listing: FileEntry[], refresh: RefreshContext): Promise<void>;
}

interface Policy {
  policy: string;
  limit: number;
}

/**
 * The retention policy of each listed folder, looked up once per folder: none for the shared
 * group, for folders without an owner and for owners without a settings record or a limit.
 */
function policyLookup(pairedDevices: Map<string, string>, settings: DeviceSettingsMap): (folder: string) => Policy | null {
  const ownerOf = ownerLookup(pairedDevices, settings);
  const policies = new Map<string, Policy | null>();
  return (folder) => {
    let found = policies.get(folder);
    if (found !== undefined) return found;
    found = null;
    const owner = isSharedGroup(folder) ? undefined : ownerOf(folder);
    if (owner !== undefined && hasRecord(settings, owner)) {
      const policy = autoDeleteTimeIn(settings[owner]);
      const limit = RETENTION_LIMITS.get(policy);
      if (limit !== undefined) found = { policy, limit };
    }
    policies.set(folder, found);
    return found;
  };
}

/**
 * A failure anywhere (a deletion the host refuses) ends the sweep with a throw, which the
 * refresh logs with `failureText`; the rest waits for the next refresh. Nothing is swept while
 * the device settings cannot be read.
 */
export function createRetention(deps: RetentionDeps): Retention {
  let lastVersionsSweep = -Infinity;

  /** Deletes the files of `entries` older than their folder's limit; true when any went. */
  async function sweep(entries: FileEntry[], now: number, policyOf: (folder: string) => Policy | null): Promise<boolean> {
    let deleted = false;
    for (const entry of entries) {
      const found = policyOf(entry.device_folder);
      if (!found) continue;
      const age = now - entry.modified;
      if (age > found.limit) {
        console.log(RetentionText.deleting(entry.name, entry.device_folder, age, found.policy));
        await deps.expire?.(entry.device_folder, entry.name);
        await deps.host.deleteFile(entry.device_folder, entry.name);
        deleted = true;
      }
    }
    return deleted;
  }

  /** The copies that edits replaced: swept like their folder's files, else after 30 days. */
  async function sweepVersions(scans: FolderScan[], now: number, policyOf: (folder: string) => Policy | null): Promise<void> {
    const versions = await deps.host.listSyncedFiles(scans, { versions: true });
    const kept: Policy = { policy: '30d', limit: VERSIONS_KEPT_S };
    await sweep(versions, now, (folder) => {
      if (!folder.endsWith(VERSIONS_SUFFIX)) return null;
      return policyOf(folder.slice(0, -VERSIONS_SUFFIX.length)) ?? kept;
    });
  }

  async function run(listing: FileEntry[], refresh: RefreshContext): Promise<void> {
    if (refresh.paused) return;
    const nowMs = deps.now();
    const now = Math.floor(nowMs / 1000);
    const policyOf = policyLookup(deps.pairedDevices(), readDeviceSettings(deps.storage));
    if (await sweep(listing, now, policyOf)) refresh.setSyncedFiles(await deps.host.listSyncedFiles(refresh.scans));
    if (nowMs - lastVersionsSweep >= VERSIONS_SWEEP_MS) {
      lastVersionsSweep = nowMs;
      await sweepVersions(refresh.scans, now, policyOf);
    }
  }
  /** Every file is looked at only where a paired device has a retention period. */
  function needs(): ListingNeed {
    const settings = readDeviceSettings(deps.storage);
    for (const deviceKey of deps.pairedDevices().keys()) {
      if (hasRecord(settings, deviceKey) && RETENTION_LIMITS.has(autoDeleteTimeIn(settings[deviceKey]))) return 'whole';
    }
    return 'top';
  }
  return { failureText: RetentionText.failure, run, needs };
}
