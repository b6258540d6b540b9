// What happens in the program that parts of the window follow: the engine's reports, the
// refresh's listing, a drag over the window, the start-up's update check. The window's shell
// emits them; each feature follows the ones it needs. No React here.
import type { FolderReading } from './policy/folder-progress';
import type { DeviceListEntry, FileEntry, MyDetails, ServerStatus, TransferDetail, TransferEnd, TransferType } from '@engine';

export interface AppEventMap {
  devicesChanged: [devices: DeviceListEntry[]];
  progress: [deviceKey: string, percent: number, type: TransferType, detail?: TransferDetail];
  /** A folder going to a device, counted whole; null once it ended. */
  folderProgress: [deviceKey: string, reading: FolderReading | null];
  /** The partner stored (or refused after all) a file sent from this path. */
  delivered: [deviceKey: string, path: string, stored: boolean];
  /** A transfer ended, whichever way: the history's entry. */
  transferEnded: [end: TransferEnd];
  serverStatus: [status: ServerStatus];
  pairRequest: [id: string, name: string, hardwareId: string | undefined];
  pairResponse: [name: string, decision: string];
  clipboardReceived: [deviceKey: string, text: string];
  autoRepairRequest: [hardwareId: string, name: string, deviceCode: string];
  pairingChanged: [];
  /** The local network's status changed (the engine's localNetworkStatus). */
  localNetworkChanged: [];
  myDetails: [details: MyDetails];
  listing: [files: FileEntry[]];
  /** A drag over the window would land on this device's card (null: on none). */
  dragOverDevice: [deviceId: string | null];
  /** A drag over the window would land in the shared group. */
  sharedDropActive: [active: boolean];
  checkForUpdates: [];
  /** A command line send names no device: the window asks which one, and `choose` takes the key (null: none). */
  pickDevice: [count: number, choose: (deviceKey: string | null) => void];
}

export type AppEventName = keyof AppEventMap;
export type AppEventHandler<K extends AppEventName> = (...args: AppEventMap[K]) => void;

export interface AppEvents {
  /** Follows an event; the returned function stops following it. */
  on<K extends AppEventName>(name: K, handler: AppEventHandler<K>): () => void;
  emit<K extends AppEventName>(name: K, ...args: AppEventMap[K]): void;
}

export function createAppEvents(): AppEvents {
  const handlers = new Map<AppEventName, Set<(...args: never[]) => void>>();
  return {
    on(name, handler) {
      const set = handlers.get(name) ?? new Set();
      handlers.set(name, set);
      set.add(handler as (...args: never[]) => void);
      return () => void set.delete(handler as (...args: never[]) => void);
    },
    emit(name, ...args) {
      for (const handler of [...(handlers.get(name) ?? [])]) (handler as (...a: typeof args) => void)(...args);
    },
  };
}
