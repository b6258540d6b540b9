// The retention sweep, the last step of the refresh: every file in a paired device's folder
// that is older than the device's retention period is deleted. The shared group and folders
// without an owner are never swept. The sweep sends no deletion notice itself: the next
// auto-sync step finds the files missing and announces them.
import type { FileEntry, HostCommands } from '../../../engine/src/host';
import type { RefreshContext, RefreshStep } from '../lib/refresh';
import { readDeviceSettings, type SettingsStorage } from '../lib/storage';
import { hasRecord, isSharedGroup, ownerLookup } from './owners';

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
  failure: 'Error processing auto-delete in loadSyncedFiles',
  deleting: (name: string, folder: string, age: number, policy: string) =>
    `Auto-deleting expired file: ${name} from folder: ${folder} (Age: ${age}s, Policy: ${policy})`,
} as const;

export interface RetentionDeps {
  host: Pick<HostCommands, 'deleteFile' | 'listSyncedFiles'>;
  pairedDevices(): Map<string, string>;
  storage: SettingsStorage;
  /** Milliseconds since 1970. */
  now(): number;
}

export interface Retention extends RefreshStep {
  run(listing: FileEntry[], refresh: RefreshContext): Promise<void>;
}

/**
 * A failure anywhere (a deletion the host refuses) ends the sweep with a throw, which the
 * refresh logs with `failureText`; the rest waits for the next refresh.
 */
export function createRetention(deps: RetentionDeps): Retention {
  async function run(listing: FileEntry[], refresh: RefreshContext): Promise<void> {
    const now = Math.floor(deps.now() / 1000);
    const settings = readDeviceSettings(deps.storage);
    const ownerOf = ownerLookup(deps.pairedDevices(), settings);
    // The policy of each listed folder, looked up once per folder: none for the shared group,
    // for folders without an owner and for owners without a settings record or a limit.
    const policies = new Map<string, { policy: string; limit: number } | null>();
    const policyOf = (folder: string) => {
      let found = policies.get(folder);
      if (found !== undefined) return found;
      found = null;
      const owner = isSharedGroup(folder) ? undefined : ownerOf(folder);
      if (owner !== undefined && hasRecord(settings, owner)) {
        const stored = settings[owner].autoDeleteTime;
        const policy = typeof stored === 'string' && stored ? stored : 'never';
        const limit = RETENTION_LIMITS.get(policy);
        if (limit !== undefined) found = { policy, limit };
      }
      policies.set(folder, found);
      return found;
    };
    let deleted = false;
    for (const entry of listing) {
      const found = policyOf(entry.device_folder);
      if (!found) continue;
      const age = now - entry.modified;
      if (age > found.limit) {
        console.log(RetentionText.deleting(entry.name, entry.device_folder, age, found.policy));
        await deps.host.deleteFile(entry.device_folder, entry.name);
        deleted = true;
      }
    }
    if (deleted) refresh.setSyncedFiles(await deps.host.listSyncedFiles(refresh.scans));
  }
  return { failureText: RetentionText.failure, run };
}
