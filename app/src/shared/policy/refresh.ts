// The refresh that runs at start, every 3000 ms and after every change the application makes:
// it lists the files of the sync folders and hands the listing to the steps that follow it
// (the folder agreement, the auto-sync scanner, then the retention sweep), each plugged in as a
// RefreshStep. Every file of every folder is listed only while something needs them all (a
// partner without a folder index, a retention period, the Group Folder tab shown); else the
// top of each folder (its ignore patterns) is enough, and the refresh costs what changed.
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

/**
 * What a step needs of the listing now: every file ('whole'), the top of each folder ('top'),
 * or nothing, when it has nothing to do and is not run ('none').
 */
export type ListingNeed = 'whole' | 'top' | 'none';

/** One step after the listing; a failure is logged with its own text and the next step runs. */
export interface RefreshStep {
  failureText: string;
  run(listing: FileEntry[], refresh: RefreshContext): void | Promise<void>;
  /** Without it, the step needs every file. */
  needs?(): ListingNeed;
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
  /** Whether the files are shown (the Group Folder tab): then every file is listed. */
  listingShown?(): boolean;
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
  let shownWhole = false;
  const needOf = (step: RefreshStep): ListingNeed => {
    try {
      return step.needs?.() ?? 'whole';
    } catch (error) {
      console.error(step.failureText, error);
      return 'none';
    }
  };
  const refreshOnce = async () => {
    let listing: FileEntry[];
    let scans: FolderScan[];
    const needs = deps.steps.map(needOf);
    const shown = deps.listingShown?.() ?? true;
    const whole = shown || needs.includes('whole');
    try {
      scans = folderScans(deps.pairedDevices(), deps.storage);
      const folders = JSON.stringify(scans);
      if (folders !== watched) {
        watched = folders;
        deps.watch?.(scans);
      }
      listing = await deps.host.listSyncedFiles(scans, whole ? undefined : { top: true });
    } catch (error) {
      console.error('Error loading synced files', error);
      return;
    }
    // The files shown are every file; once nothing shows them, the page lets go of them.
    if (whole) deps.setSyncedFiles(listing);
    else if (shownWhole) deps.setSyncedFiles([]);
    shownWhole = whole;
    const paused = settingsPaused();
    for (const [i, step] of deps.steps.entries()) {
      if (needs[i] === 'none') continue;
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
