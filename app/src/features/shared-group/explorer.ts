// The Group Folder tab's file list: which files it shows, how sizes and times read, the
// category of each file, and opening and deleting a group file.
import {
  deletionKey, readDeviceSettings, SHARED_GROUP_FOLDER, type DeviceListEntry, type FileEntry, type HostCommands,
  type Language, type SyncEngine,
} from '@engine';
import type { SettingsStorage } from '../../shared/storage';
import { fill, texts } from '../../shared/texts';
import { groupDeletionTargets, isSharedGroup } from '../../shared/policy/owners';

export { formatFileSize } from '../../shared/units';

const two = (n: number) => String(n).padStart(2, '0');

/** "2025-03-07 09:05" in local time; "" for 0 or no value. */
export function formatFileTime(seconds: number | null | undefined): string {
  if (!seconds) return '';
  const d = new Date(seconds * 1000);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** The group files whose name contains the search text, without regard to case, in listing order. */
export function listedFiles(files: FileEntry[], search: string): FileEntry[] {
  const query = search.toLowerCase();
  return files.filter((file) => isSharedGroup(file.device_folder) && file.name.toLowerCase().includes(query));
}

/** A subfolder row of the group folder view: its name, its path from the top, and what lies beneath it. */
export interface FolderRow {
  name: string;
  path: string;
  files: number;
  bytes: number;
}

/** What the view shows of one folder ("" is the top): its subfolders by name, then its own files in listing order. */
export interface FolderView {
  folder: string;
  folders: FolderRow[];
  files: FileEntry[];
}

const byName = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

/**
 * The group folder's content at `folder`, as the listing's relative paths give it (a folder
 * holding no file does not show). A folder that is gone (moved, emptied by a deletion) gives
 * way to its nearest ancestor that still holds files.
 */
export function folderView(files: FileEntry[], folder: string): FolderView {
  const group = files.filter((file) => isSharedGroup(file.device_folder));
  let at = folder;
  while (at && !group.some((file) => file.name.startsWith(`${at}/`))) at = parentFolder(at);
  const prefix = at ? `${at}/` : '';
  const rows = new Map<string, FolderRow>();
  const own: FileEntry[] = [];
  for (const file of group) {
    if (!file.name.startsWith(prefix)) continue;
    const rest = file.name.slice(prefix.length);
    const slash = rest.indexOf('/');
    if (slash < 0) {
      own.push(file);
      continue;
    }
    const name = rest.slice(0, slash);
    const row = rows.get(name) ?? { name, path: prefix + name, files: 0, bytes: 0 };
    row.files += 1;
    row.bytes += file.size;
    rows.set(name, row);
  }
  return { folder: at, folders: [...rows.values()].sort((a, b) => byName.compare(a.name, b.name)), files: own };
}

/** The folder holding `folder` ("" above a top folder and at the top). */
export function parentFolder(folder: string): string {
  const slash = folder.lastIndexOf('/');
  return slash < 0 ? '' : folder.slice(0, slash);
}

/** The path bar's steps below the top: each name with the folder it opens. */
export function pathSteps(folder: string): { name: string; path: string }[] {
  if (!folder) return [];
  const names = folder.split('/');
  return names.map((name, index) => ({ name, path: names.slice(0, index + 1).join('/') }));
}

/** The last name of a relative path. */
export function leafName(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

export type FileCategory = 'image' | 'book' | 'document' | 'video' | 'other';

export function fileCategory(fileType: string): FileCategory {
  return fileType === 'image' || fileType === 'book' || fileType === 'document' || fileType === 'video' ? fileType : 'other';
}

/** Log texts of the file list. */
export const ExplorerText = {
  folderFailed: 'Error opening file folder',
  dragFailed: 'Error starting file drag',
  copyFailed: 'Error copying file path',
} as const;

export interface ExplorerDeps {
  engine: Pick<SyncEngine, 'sendDeleteNotification' | 'addToRecentlyProcessed'>;
  host: Pick<HostCommands, 'openFile' | 'deleteFile' | 'writeClipboardText'>;
  storage: SettingsStorage;
  devices(): DeviceListEntry[];
  language(): Language;
  showAlert(title: string, message: string): void;
  showConfirm(title: string, message: string, action: () => void): void;
  refresh(): void;
}

export async function openSyncedFile(deps: ExplorerDeps, deviceFolder: string, fileName: string): Promise<void> {
  try {
    await deps.host.openFile(deviceFolder, fileName);
  } catch (error) {
    const l = deps.language();
    deps.showAlert(texts[l].openFileFailedTitle, fill(texts[l].openFileFailed, 'error', String(error)));
  }
}

/**
 * Every online member of the shared group that mirrors deletions is told, once: the deletion is
 * remembered as announced, so the refresh that follows does not announce it again.
 */
export function announceGroupDeletion(deps: Pick<ExplorerDeps, 'engine' | 'storage' | 'devices'>, fileName: string): void {
  deps.engine.addToRecentlyProcessed(deletionKey(SHARED_GROUP_FOLDER, fileName));
  for (const device of groupDeletionTargets(deps.devices(), readDeviceSettings(deps.storage))) {
    deps.engine.sendDeleteNotification(device.id, fileName, SHARED_GROUP_FOLDER)
      .catch((error) => console.error('Error sending the deletion notice', error));
  }
}

/** Puts a path on the system clipboard: through the page, or through the host when the page may not. */
export async function copyPath(
  deps: Pick<ExplorerDeps, 'host'>,
  path: string,
  page: Pick<Clipboard, 'writeText'> | undefined = globalThis.navigator?.clipboard,
): Promise<void> {
  try {
    if (!page) throw new Error('The page has no clipboard');
    await page.writeText(path);
  } catch {
    await deps.host.writeClipboardText(path).catch((error) => console.error(ExplorerText.copyFailed, error));
  }
}

/** Asks first; then deletes, tells the group and refreshes. A refused deletion is shown and ends there. */
export function confirmDeleteFile(deps: ExplorerDeps, deviceFolder: string, fileName: string): void {
  const l = deps.language();
  deps.showConfirm(texts[l].confirmFileDeletion, fill(texts[l].deleteConfirm, 'name', fileName), () => {
    void deleteGroupFile(deps, deviceFolder, fileName);
  });
}

export async function deleteGroupFile(deps: ExplorerDeps, deviceFolder: string, fileName: string): Promise<void> {
  try {
    await deps.host.deleteFile(deviceFolder, fileName);
  } catch (error) {
    deps.showAlert(texts[deps.language()].errorTitle, String(error));
    return;
  }
  announceGroupDeletion(deps, fileName);
  deps.refresh();
}
