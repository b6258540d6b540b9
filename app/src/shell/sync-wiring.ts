// Puts the policy together for the running window: the refresh with its steps after the listing
// (auto-sync, then retention), the shared group broadcast, native drops and the file chooser's
// sends. Made once per window; it follows the device list through the program's events and
// reads the language and the device settings from storage at each use. No React here.
import {
  connectHost, fileKey, folderWatch, languageOf, readDeviceSettings,
  type DeviceListEntry, type FileDropEvent, type OutgoingFile, type PathFile,
} from '@engine';
import type { AppEngine } from '../shared/engine-port';
import { createAgreementStep } from '../shared/policy/agreement';
import { createAutoSync } from '../shared/policy/autosync';
import { broadcastToSharedGroup } from '../shared/policy/broadcast';
import { IGNORE_FILE_MAX_BYTES } from '../shared/policy/ignore';
import { dropHandler, hitTest, sendChosenFile, sendChosenFolder, type FolderRun } from '../shared/policy/drops';
import { FolderProgress } from '../shared/policy/folder-progress';
import { createRefresh, type RefreshStep } from '../shared/policy/refresh';
import { createRetention } from '../shared/policy/retention';
import type { Services, WindowActions } from '../shared/services';
import { texts } from '../shared/texts';

export interface SyncWiringDeps extends Pick<Services, 'host' | 'storage' | 'events'> {
  engine: AppEngine;
  actions: Pick<WindowActions, 'showAlert' | 'showToast'>;
  /** The tab shown, for drops: anywhere over the Group Folder tab goes to the shared group. */
  activeTab(): string;
}

export interface SyncWiring {
  /** The refresh: lists the sync folders and runs the steps after the listing. */
  refresh(): Promise<void>;
  refreshSteps: RefreshStep[];
  broadcast(file: OutgoingFile): Promise<void>;
  /** The file chooser's send: the first chosen file to the device, or to the shared group. */
  sendChosenFiles(target: string, files: ArrayLike<OutgoingFile>): void;
  /** The folder chooser's send: the folder at `folderPath` with its tree, as a dropped folder goes. */
  sendChosenFolder(target: string, folderPath: string): Promise<void>;
  /** Handles one of the window's file drop events. */
  onDrop(event: FileDropEvent): void;
}

export function createSyncWiring(deps: SyncWiringDeps): SyncWiring {
  const { engine, host, storage, events, actions } = deps;
  let devices: DeviceListEntry[] = [];
  events.on('devicesChanged', (list) => { devices = list; });
  const language = () => languageOf(storage);
  const refresh = () => void wiring.refresh();

  // With each member's send, for a dropped folder counted on the members' cards.
  const broadcastSends = (file: OutgoingFile, options?: { found?: boolean }) => broadcastToSharedGroup({
    engine, host, storage,
    devices: () => devices,
    language,
    showAlert: actions.showAlert,
    showToast: (name, decision, ms) => actions.showToast(name, decision, ms),
    setTimeout: (run, ms) => window.setTimeout(run, ms),
    refresh,
  }, file, options);
  const broadcast = async (file: OutgoingFile, options?: { found?: boolean }): Promise<void> => {
    await broadcastSends(file, options);
  };

  // A folder going to a device is counted whole: its files that went, and the bytes reported
  // for that device of the file going now.
  const folderRun = (deviceKey: string, files: PathFile[]): FolderRun => {
    const count = new FolderProgress(files);
    const tell = () => events.emit('folderProgress', deviceKey, count.reading());
    const stop = events.on('progress', (key, _percent, type, detail) => {
      if (key !== deviceKey || !detail) return;
      count.report(type === null ? 0 : detail.bytes);
      tell();
    });
    tell();
    return {
      fileDone: (file) => {
        count.fileDone(file.size);
        tell();
      },
      end: () => {
        stop();
        events.emit('folderProgress', deviceKey, null);
      },
    };
  };
  const pathSends = {
    host,
    broadcastToSharedGroup: broadcastSends,
    sendFile: (key: string, file: PathFile) => engine.sendFile(key, file),
    markSending: (key: string, file: PathFile) => engine.addToRecentlyProcessed(fileKey(engine.getDeviceFolderOrPath(key), file.name, file.size)),
    folderRun,
    refresh,
  };

  const readText = async (path: string) => new TextDecoder().decode(await host.readFileChunk(path, 0, IGNORE_FILE_MAX_BYTES));
  const refreshSteps: RefreshStep[] = [
    createAgreementStep({ engine, storage, readText }),
    createAutoSync({ engine, storage, devices: () => devices, broadcastToSharedGroup: (file: PathFile) => broadcast(file, { found: true }), readText }),
    createRetention({
      host, storage, pairedDevices: () => engine.getPairedDevices(), now: () => Date.now(), expire: (folder, name) => engine.expireFile(folder, name),
    }),
  ];

  const wiring: SyncWiring = {
    refresh: createRefresh({
      host,
      pairedDevices: () => engine.getPairedDevices(),
      storage,
      setSyncedFiles: (files) => events.emit('listing', files),
      steps: refreshSteps,
      listingShown: () => deps.activeTab() === 'shared',
      // The watch's first report says which folders it sees only in part.
      watch: (scans) => void folderWatch.watch(scans).then((changes) => changes && engine.folderChanges(changes)),
      settingsUnreadable: () => {
        const { settingsUnreadableTitle, settingsUnreadable } = texts[language()];
        actions.showAlert(settingsUnreadableTitle, settingsUnreadable);
      },
    }),
    refreshSteps,
    broadcast,
    sendChosenFiles(target, files) {
      void sendChosenFile({ sendFile: (key, file) => engine.sendFile(key, file), broadcastToSharedGroup: broadcast, refresh }, target, files);
    },
    sendChosenFolder: (target, folderPath) => sendChosenFolder(pathSends, target, folderPath),
    onDrop(event) {
      void dropHandler({
        hit: (x, y) => hitTest({ elementFromPoint: (vx, vy) => document.elementFromPoint(vx, vy), devicePixelRatio: window.devicePixelRatio }, x, y),
        activeTab: deps.activeTab(),
        deviceSettings: readDeviceSettings(storage),
        setDragOverDeviceId: (id) => events.emit('dragOverDevice', id),
        setSharedDropActive: (on) => events.emit('sharedDropActive', on),
        ...pathSends,
      })(event);
    },
  };
  return wiring;
}

/** For the end-to-end tests and the refresh benchmark, which drive the page over DevTools. */
export function debugToolsOf(wiring: SyncWiring): Record<string, unknown> {
  return {
    refresh: () => wiring.refresh(),
    refreshSteps: wiring.refreshSteps,
    connectHost,
    // What the folder chooser does once the user picked a folder: the system's dialog cannot be driven.
    sendChosenFolder: (target: string, folderPath: string) => wiring.sendChosenFolder(target, folderPath),
  };
}
