// The refresh that runs at start, every 3000 ms and after every change the application makes:
// it lists the files of the sync folders and hands the listing to the steps that follow it
// (the auto-sync scanner, then the retention sweep), each plugged in as a RefreshStep.
import {
  customPathIn, deviceSettingsReadable, partnerFolderNames, readDeviceSettings, recordOf, SHARED_GROUP_FOLDER,
  type FileEntry, type FolderScan, type HostCommands,
} from '@engine';
import type { SettingsStorage } from '../storage';

export const REFRESH_INTERVAL_MS = 3000;

/** What a step may use of the refresh that runs it: the scan requests of the listing, and the file list. */
export interface RefreshContext {
  scans: FolderScan[];
  setSyncedFiles(files: FileEntry[]): void;
  /**
   * The stored device settings cannot be read: nothing may be sent, announced or deleted, since
   * the defaults would ignore what the user set (a device set to receive only, for one).
   */
  paused: boolean;
}

export const SETTINGS_UNREADABLE_LOG = 'The stored device settings cannot be read: auto-sync and retention are paused';

/** One step after the listing; a failure is logged with its own text and the next step runs. */
export interface RefreshStep {
  failureText: string;
  run(listing: FileEntry[], refresh: RefreshContext): void | Promise<void>;
}

/** The folders to list: every paired device with a custom folder, then the shared group. */
export function folderScans(pairedDevices: Map<string, string>, storage: SettingsStorage): FolderScan[] {
  const settings = readDeviceSettings(storage);
  const scans: FolderScan[] = [];
  for (const [deviceKey, defaultFolder] of partnerFolderNames(pairedDevices)) {
    const record = recordOf(settings, deviceKey);
    // Listed as stored: the host is handed the path untrimmed, as it always was.
    if (customPathIn(record)) scans.push({ device_folder: defaultFolder, custom_path: record.customPath as string });
  }
  scans.push({ device_folder: SHARED_GROUP_FOLDER, custom_path: '' });
  return scans;
}

export interface RefreshDeps {
  host: Pick<HostCommands, 'listSyncedFiles'>;
  pairedDevices(): Map<string, string>;
  storage: SettingsStorage;
  setSyncedFiles(files: FileEntry[]): void;
  steps: RefreshStep[];
  /** Tells the user once that the device settings cannot be read (again after they could be). */
  settingsUnreadable?(): void;
  /** Asks the host to tell when something changes in these folders (called when they change). */
  watch?(scans: FolderScan[]): void;
}

export function createRefresh(deps: RefreshDeps): () => Promise<void> {
  let told = false;
  let watched = '';
  const settingsPaused = () => {
    const paused = !deviceSettingsReadable(deps.storage);
    if (paused && !told) {
      console.error(SETTINGS_UNREADABLE_LOG);
      deps.settingsUnreadable?.();
    }
    told = paused;
    return paused;
  };
  const refreshOnce = async () => {
    let listing: FileEntry[];
    let scans: FolderScan[];
    try {
      scans = folderScans(deps.pairedDevices(), deps.storage);
      const folders = JSON.stringify(scans);
      if (folders !== watched) {
        watched = folders;
        deps.watch?.(scans);
      }
      listing = await deps.host.listSyncedFiles(scans);
    } catch (error) {
      console.error('Error loading synced files', error);
      return;
    }
    deps.setSyncedFiles(listing);
    const paused = settingsPaused();
    for (const step of deps.steps) {
      try {
        await step.run(listing, { scans, setSyncedFiles: deps.setSyncedFiles, paused });
      } catch (error) {
        console.error(step.failureText, error);
      }
    }
  };
  // One refresh at a time: one asked for meanwhile (by every file of a burst that arrives) runs
  // once after it, for all who asked, since it sees every change made before it starts.
  let running: Promise<void> | null = null;
  let next: Promise<void> | null = null;
  const refresh = (): Promise<void> => {
    if (!running) {
      running = refreshOnce().finally(() => { running = null; });
      return running;
    }
    next ??= running.then(() => {
      next = null;
      return refresh();
    });
    return next;
  };
  return refresh;
}

/** Between two refreshes for files that arrived: a burst of many small files refreshes about once a second. */
export const ARRIVAL_REFRESH_GAP_MS = 1000;
