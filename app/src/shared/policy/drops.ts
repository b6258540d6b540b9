// Files dropped on the window from the system, as the host reports them (positions in
// physical pixels), and the file chooser's sends. A drop on the Group Folder drop zone, or
// anywhere while the Group Folder tab is shown, is broadcast to the shared group; a drop on
// a device card is sent to that device, file after file; a dropped folder goes with its tree.
import {
  baseName, maySendTo, recordOf,
  type DeviceSettingsMap, type FileDropEvent, type HostCommands, type OutgoingFile, type PathFile,
} from '@engine';
import type { MemberSend } from './broadcast';

export const SHARED_GROUP_TARGET = 'SHARED_GROUP';

export const DropText = {
  groupFailed: 'Failed to process dropped group file:',
  deviceFailed: 'Failed to process dropped native file:',
  subscribeFailed: 'Failed to listen for file drops',
  chooserFailed: 'Failed to send the chosen file',
} as const;

/** The last component of a dropped path, either slash counting; "dropped_file" when empty. */
export function droppedFileName(path: string): string {
  return baseName(path) || 'dropped_file';
}

export async function droppedFile(host: Pick<HostCommands, 'getFileSize'>, path: string): Promise<PathFile> {
  return { name: droppedFileName(path), size: await host.getFileSize(path), path };
}

/** What a drop takes of the host: a file's size, and a folder's files where the host lists them. */
export type DropHost = Pick<HostCommands, 'getFileSize'> & Partial<Pick<HostCommands, 'listChosenFolder'>>;

/**
 * The files of a dropped path: a folder's files, each named by its path from the folder on
 * ("Album/2024/b.jpg"), so that the folder arrives whole; else the one file.
 */
export async function droppedFiles(host: DropHost, path: string): Promise<PathFile[]> {
  const entries = host.listChosenFolder ? await host.listChosenFolder(path).catch(() => undefined) : undefined;
  if (entries) return entries.map((entry) => ({ name: entry.name, size: entry.size, path: entry.full_path }));
  return [await droppedFile(host, path)];
}

/** What lies under a point of the window. */
export interface Hit {
  inDropZone: boolean;
  deviceId: string | null;
}

interface ElementLike {
  closest(selector: string): { getAttribute(name: string): string | null } | null;
}

/** Looks up the element under a physical position, scaled to view coordinates by the ratio. */
export function hitTest(
  view: { elementFromPoint(x: number, y: number): ElementLike | null; devicePixelRatio: number },
  x: number,
  y: number,
): Hit | null {
  const ratio = view.devicePixelRatio || 1;
  const element = view.elementFromPoint(x / ratio, y / ratio);
  if (!element) return null;
  return {
    inDropZone: element.closest('[data-shared-dropzone]') !== null,
    deviceId: element.closest('[data-device-id]')?.getAttribute('data-device-id') ?? null,
  };
}

export interface DropDeps {
  hit(x: number, y: number): Hit | null;
  activeTab: string;
  deviceSettings: DeviceSettingsMap;
  host: DropHost;
  setDragOverDeviceId(id: string | null): void;
  setSharedDropActive(active: boolean): void;
  /** Resolves with the members' sends once they started (none from a broadcast that cannot say). */
  broadcastToSharedGroup(file: PathFile): Promise<MemberSend[] | void>;
  sendFile(deviceKey: string, file: PathFile): Promise<void>;
  /** Marks the file's key in the device's folder as recently processed, before its send starts. */
  markSending(deviceKey: string, file: PathFile): void;
  /** Starts following a folder of `files` going to `deviceKey`. */
  folderRun?(deviceKey: string, files: PathFile[]): FolderRun;
  refresh(): void;
}

const maySendToDevice = (settings: DeviceSettingsMap, deviceKey: string) => maySendTo(recordOf(settings, deviceKey));

/** The handler of the window's file drop events for the current tab, settings and devices. */
export function dropHandler(deps: DropDeps): (event: FileDropEvent) => Promise<void> {
  const clear = () => {
    deps.setDragOverDeviceId(null);
    deps.setSharedDropActive(false);
  };
  const isGroupDrop = (hit: Hit) => hit.inDropZone || deps.activeTab === 'shared';

  return async (event) => {
    if (event.kind === 'leave') return clear();
    if (event.kind === 'enter' || event.kind === 'over') {
      const hit = deps.hit(event.x, event.y);
      if (!hit) return clear();
      if (isGroupDrop(hit)) {
        deps.setSharedDropActive(true);
        deps.setDragOverDeviceId(null);
        return;
      }
      deps.setSharedDropActive(false);
      deps.setDragOverDeviceId(hit.deviceId !== null && maySendToDevice(deps.deviceSettings, hit.deviceId) ? hit.deviceId : null);
      return;
    }

    clear();
    if (!event.paths?.length || typeof event.x !== 'number' || typeof event.y !== 'number') return;
    const hit = deps.hit(event.x, event.y);
    if (!hit) return;
    if (isGroupDrop(hit)) return sendPaths(deps, SHARED_GROUP_TARGET, event.paths);
    const deviceKey = hit.deviceId;
    if (deviceKey === null || !maySendToDevice(deps.deviceSettings, deviceKey)) return;
    await sendPaths(deps, deviceKey, event.paths);
  };
}

/** A folder's send to a device, told file after file so that the card can count the whole folder. */
export interface FolderRun {
  /** A file of the folder went (stored or not). */
  fileDone(file: PathFile): void;
  end(): void;
}

export type PathSendDeps = Pick<DropDeps, 'host' | 'broadcastToSharedGroup' | 'sendFile' | 'markSending' | 'folderRun' | 'refresh'>;

/** Whether the files listed for a dropped path are a folder's rather than the one file itself. */
const isFolder = (path: string, files: PathFile[]) => files.length > 1 || files[0]?.path !== path;

/**
 * A folder broadcast to the group, counted on each member's card: a member's run starts with its
 * first send and counts each of its files as its send ends; every run ends once each file's
 * broadcast started and all the sends it started have ended.
 */
function groupFolderCount(folderRun: NonNullable<PathSendDeps['folderRun']>, files: PathFile[]) {
  const runs = new Map<string, FolderRun>();
  // Broadcasts not started yet, and sends not ended.
  let pending = files.length;
  const settle = () => {
    if (--pending === 0) for (const run of runs.values()) run.end();
  };
  return {
    started(file: PathFile, sends: MemberSend[]) {
      pending += sends.length;
      for (const { deviceKey, sent } of sends) {
        let run = runs.get(deviceKey);
        if (!run) runs.set(deviceKey, (run = folderRun(deviceKey, files)));
        const counted = run;
        void sent.catch(() => undefined).then(() => {
          counted.fileDone(file);
          settle();
        });
      }
      settle();
    },
  };
}

/**
 * Sends dropped or chosen paths, a folder with its tree: to the group, each file broadcast
 * without waiting; to a device, file after file, then a refresh.
 */
export async function sendPaths(deps: PathSendDeps, target: string, paths: string[]): Promise<void> {
  if (target === SHARED_GROUP_TARGET) {
    for (const path of paths) {
      try {
        const files = await droppedFiles(deps.host, path);
        const count = isFolder(path, files) && deps.folderRun ? groupFolderCount(deps.folderRun, files) : undefined;
        for (const file of files) {
          deps.broadcastToSharedGroup(file).then((sends) => count?.started(file, sends ?? []), (error) => {
            console.error(DropText.groupFailed, error);
            count?.started(file, []);
          });
        }
      } catch (error) {
        console.error(DropText.groupFailed, error);
      }
    }
    return;
  }
  for (const path of paths) {
    let run: FolderRun | undefined;
    try {
      const files = await droppedFiles(deps.host, path);
      if (isFolder(path, files)) run = deps.folderRun?.(target, files);
      for (const file of files) {
        deps.markSending(target, file);
        await deps.sendFile(target, file);
        run?.fileDone(file);
      }
    } catch (error) {
      console.error(DropText.deviceFailed, error);
    } finally {
      run?.end();
    }
  }
  deps.refresh();
}

/**
 * Subscribes the handler to the window's drop events; the returned function removes the
 * subscription, after which an event that still arrives is ignored.
 */
export function subscribeDrops(
  subscribe: (handler: (event: FileDropEvent) => void) => Promise<() => void>,
  handler: (event: FileDropEvent) => void,
): () => void {
  let active = true;
  let remove: (() => void) | undefined;
  subscribe((event) => {
    if (active) handler(event);
  }).then(
    (unsubscribe) => (active ? (remove = unsubscribe) : unsubscribe()),
    (error) => console.error(DropText.subscribeFailed, error),
  );
  return () => {
    active = false;
    remove?.();
  };
}

export interface ChooserDeps {
  sendFile(deviceKey: string, file: OutgoingFile): Promise<void>;
  broadcastToSharedGroup(file: OutgoingFile): Promise<void>;
  refresh(): void;
}

/** The folder chooser's answer sent as a dropped folder goes: "" (cancelled) sends nothing. */
export async function sendChosenFolder(deps: PathSendDeps, target: string, folderPath: string): Promise<void> {
  if (!folderPath || !target) return;
  await sendPaths(deps, target, [folderPath]);
  if (target === SHARED_GROUP_TARGET) deps.refresh();
}

/** Sends the first chosen file to the chooser's target (its content streamed, no local copy), then refreshes. */
export async function sendChosenFile(deps: ChooserDeps, target: string, files: ArrayLike<OutgoingFile>): Promise<void> {
  const file = files[0];
  if (!file || !target) return;
  try {
    if (target === SHARED_GROUP_TARGET) await deps.broadcastToSharedGroup(file);
    else await deps.sendFile(target, file);
  } catch (error) {
    console.error(DropText.chooserFailed, error);
  }
  deps.refresh();
}
