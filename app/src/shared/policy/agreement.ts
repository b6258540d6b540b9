// The folder agreement step of the refresh, before auto-sync: the host takes the folders into
// their index, and every partner that keeps one is told what changed and given what it lacks,
// except what a folder's ignore patterns keep home. Auto-sync then leaves those partners alone
// and serves only partners that keep no index.
import {
  IGNORE_FILE, readDeviceSettings, SHARED_GROUP_FOLDER, type FileEntry, type IgnoredPath, type SyncEngine,
} from '@engine';
import type { SettingsStorage } from '../storage';
import { FolderIgnores, isIgnored } from './ignore';
import { ownerLookup } from './owners';
import type { RefreshContext, RefreshStep } from './refresh';

export const AgreementText = {
  failure: 'The folder agreement step of the refresh failed',
} as const;

export interface AgreementStepDeps {
  engine: Pick<SyncEngine, 'agreeFolders' | 'getPairedDevices'>;
  storage: SettingsStorage;
  /** The text of a small file (a folder's ignore patterns); without it nothing is ignored. */
  readText?(path: string): Promise<string>;
}

export function createAgreementStep(deps: AgreementStepDeps): RefreshStep {
  const ignores = new FolderIgnores(deps.readText);
  // The same patterns give the same function: the agreement then knows that nothing it
  // weighed has changed.
  let last: { key: string; ignored: IgnoredPath } | undefined;

  /** The listed folder of each partner, as the listing names it, for its ignore patterns. */
  function ignoredIn(listing: readonly FileEntry[]): IgnoredPath {
    const ownerOf = ownerLookup(deps.engine.getPairedDevices(), readDeviceSettings(deps.storage));
    const folderOf = new Map<string, string>();
    for (const { device_folder: folder } of listing) {
      const owner = ownerOf(folder);
      if (owner !== undefined && !folderOf.has(owner)) folderOf.set(owner, folder);
    }
    const key = `${ignores.version}\u0000${JSON.stringify([...folderOf])}`;
    if (last?.key === key) return last.ignored;
    const ignored: IgnoredPath = (deviceKey, wire, path) => {
      const folder = wire === SHARED_GROUP_FOLDER ? SHARED_GROUP_FOLDER : folderOf.get(deviceKey);
      if (folder === undefined) return false;
      const rules = ignores.rulesOf(folder);
      return rules === undefined ? undefined : isIgnored(rules, path);
    };
    last = { key, ignored };
    return ignored;
  }

  return {
    failureText: AgreementText.failure,
    // The ignore patterns lie at the top of each folder; the index takes in the rest itself.
    needs: () => 'top',
    async run(listing, refresh: RefreshContext) {
      ignores.update(listing, IGNORE_FILE);
      // Nothing is decided while the device settings cannot be read: they say who gets what.
      if (refresh.paused) return;
      await deps.engine.agreeFolders(ignoredIn(listing));
    },
  };
}
