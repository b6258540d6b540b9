// Plugs the folder scanner, retention, the group broadcast, native drops and the file chooser
// into the application: the refresh steps are made once, for the life of the page, and read
// the window's current state through `live`, which the root view updates on every render.
import { useEffect } from 'react';
import type { DeviceListEntry, OutgoingFile, PathFile } from '../../../engine/src';
import { syncEngine } from '../../../engine/src';
import { hostCommands } from '../../../engine/src/host';
import { connectHost, onFileDrop } from '../../../engine/src/host/channel';
import { fileKey } from '../../../engine/src/recently-processed';
import { extensions } from '../controller';
import { addDebugTools } from '../lib/debug-hook';
import type { DeviceSettingsMap } from '../lib/device-settings';
import type { RefreshStep } from '../lib/refresh';
import type { Language } from '../lib/storage';
import { createAutoSync } from './autosync';
import { broadcastToSharedGroup, type BroadcastDeps } from './broadcast';
import { dropHandler, hitTest, sendChosenFile, subscribeDrops } from './drops';
import type { ExplorerDeps } from './explorer';
import { createRetention } from './retention';

/** What the sync features need of the window's state, as of its last render. */
export interface LiveState {
  devices: DeviceListEntry[];
  language: Language;
  activeTab: string;
  deviceSettings: DeviceSettingsMap;
  showAlert(title: string, message: string): void;
  showToast(name: string, decision: string, duration: number): void;
  showConfirm(title: string, message: string, action: () => void, kind?: 'plain' | 'destructive'): void;
  loadSyncedFiles(): Promise<void> | void;
  setDragOverDeviceId(id: string | null): void;
  setSharedDropActive(active: boolean): void;
}

const live: { current: LiveState | null } = { current: null };
const state = () => {
  if (!live.current) throw new Error('The window is not shown yet');
  return live.current;
};

const storage = () => window.localStorage;
const refresh = () => void live.current?.loadSyncedFiles();

// What the broadcast and the file list both reach: the engine, the host and the window's state.
const windowDeps = () => ({
  engine: syncEngine,
  host: hostCommands,
  storage: storage(),
  devices: () => state().devices,
  language: () => state().language,
  showAlert: (title: string, message: string) => state().showAlert(title, message),
  loadSyncedFiles: refresh,
});

const broadcastDeps = (): BroadcastDeps => ({
  ...windowDeps(),
  showToast: (name, decision, ms) => state().showToast(name, decision, ms),
  setTimeout: (run, ms) => window.setTimeout(run, ms),
});

export const broadcast = (file: OutgoingFile) => broadcastToSharedGroup(broadcastDeps(), file);

export const explorerDeps = (): ExplorerDeps => ({
  ...windowDeps(),
  showConfirm: (title, message, action) => state().showConfirm(title, message, action, 'destructive'),
});

/** The steps after the listing: the auto-sync step, then the retention sweep. */
export function syncRefreshSteps(): RefreshStep[] {
  const autoSync = createAutoSync({
    engine: syncEngine,
    storage: storage(),
    devices: () => live.current?.devices ?? [],
    broadcastToSharedGroup: (file: PathFile) => broadcast(file),
  });
  const retention = createRetention({
    host: hostCommands,
    storage: storage(),
    pairedDevices: () => syncEngine.getPairedDevices(),
    now: () => Date.now(),
  });
  return [autoSync, retention];
}

/** The file chooser's send: the first chosen file to the device, or to the shared group. */
export function sendChosenFiles(target: string, files: FileList): void {
  void sendChosenFile({ sendFile: (key, file) => syncEngine.sendFile(key, file), broadcastToSharedGroup: broadcast, loadSyncedFiles: refresh }, target, files);
}

/**
 * Called by the root view on every render: keeps `live` current and renews the drop
 * subscription whenever the tab, the device settings or the devices change.
 */
export function useSyncFeatures(current: LiveState): void {
  live.current = current;
  const { activeTab, deviceSettings, devices } = current;
  useEffect(() => {
    const handler = dropHandler({
      hit: (x, y) => hitTest({ elementFromPoint: (vx, vy) => document.elementFromPoint(vx, vy), devicePixelRatio: window.devicePixelRatio }, x, y),
      activeTab,
      deviceSettings,
      host: hostCommands,
      setDragOverDeviceId: (id) => live.current?.setDragOverDeviceId(id),
      setSharedDropActive: (on) => live.current?.setSharedDropActive(on),
      broadcastToSharedGroup: broadcast,
      sendFile: (key, file) => syncEngine.sendFile(key, file),
      markSending: (key, file) => syncEngine.addToRecentlyProcessed(fileKey(syncEngine.getDeviceFolderOrPath(key), file.name, file.size)),
      loadSyncedFiles: refresh,
    });
    return subscribeDrops(onFileDrop, (event) => void handler(event));
  }, [activeTab, deviceSettings, devices]);
  useEffect(() => {
    // For the end-to-end tests and the refresh benchmark, which drive the page over DevTools.
    addDebugTools({ loadSyncedFiles: () => live.current?.loadSyncedFiles(), refreshSteps: extensions.refreshSteps, connectHost });
  }, []);
}

// The refresh runs these steps after its listing, and the file chooser sends through here.
extensions.refreshSteps.push(...syncRefreshSteps());
extensions.sendChosenFiles = sendChosenFiles;
