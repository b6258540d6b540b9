// The typed wrapper of the host's command table: one function per command, with its argument
// and result types. Every caller in the UI layer goes through it; tests hand in a fake.

/** A folder scan request of `list_synced_files`. */
export interface FolderScan {
  device_folder: string;
  custom_path: string;
}

/** One file of `list_synced_files`, members in the host's order. */
export interface FileEntry {
  /** The file's path relative to its device folder, "/" between folders: its name alone at the top. */
  name: string;
  size: number;
  modified: number;
  file_type: 'image' | 'video' | 'audio' | 'document' | 'book' | 'other';
  device_folder: string;
  full_path: string;
}

/** The length and the last-write time (whole seconds since 1970) of a file, as a listing gives them. */
export interface FileStamp {
  size: number;
  modified: number;
}

/** A file system as `get_folder_room` names it: its device number as text, and the bytes left on it. */
export interface Disk {
  disk: string;
  free: number;
}

/** Where a file arriving into a folder takes room: the temporary folder's file system, where it is written, and the folder's. */
export interface FolderRoom {
  temp: Disk;
  folder: Disk;
}

/** How the host refuses an exact save (`saveFileChunk` with `exact`) whose name changed meanwhile: the text begins so. */
export const PLACE_TAKEN = 'Changed here meanwhile: ';

/** A path of a share as one installation's folder index knows it (`mtime` in nanoseconds, as text). */
export interface IndexEntry {
  path: string;
  size: number;
  mtime: string;
  sha256: string;
  /** Device key → counter. */
  version: Record<string, number>;
  /** The device whose change made this version. */
  by: string;
  deleted?: boolean;
  /** Removed on its side by retention: neither fetched from it nor counted as deleted. */
  expired?: boolean;
  seq: number;
}

/** What this side does about a path, from its entry and a partner's. */
export type IndexDecision = 'nothing' | 'adopt' | 'take' | 'delete' | 'give' | 'conflict';

export interface IndexNeed {
  path: string;
  decision: IndexDecision;
  local?: IndexEntry;
  remote: IndexEntry;
  /** The local file's path on disk, when this side holds it. */
  file?: string;
}

/**
 * Where a partner's version goes when it lands: `store` into `path` (in place of the copy with
 * `replace`), `aside` under its conflict path `path`, `move_ours` (our copy to `aside` first, then
 * `path`), or `skip` (this side holds it or a newer version).
 */
export interface ArrivalPlan {
  kind: 'store' | 'aside' | 'move_ours' | 'skip';
  path: string;
  aside?: string;
  replace?: FileStamp;
}

export interface IndexScanReport {
  files: number;
  changed: number;
  deleted: number;
  unsettled: number;
  sequence: number;
}

/** The folder index of each share (a partner's folder, the shared group), kept by the host. */
export interface IndexCommands {
  /** Compares the share's folder with its index; changes take new versions. */
  scan(a: { share: string; deviceFolder: string; self: string; settleMs?: number; paths?: string[] }): Promise<IndexScanReport>;
  /** Local entries above `after`, in sequence order, and the share's sequence. */
  changes(share: string, after: number, limit: number): Promise<{ entries: IndexEntry[]; sequence: number }>;
  /** Stores a partner's entries as its view; the highest sequence of it stored. */
  storeRemote(share: string, partner: string, entries: IndexEntry[]): Promise<number>;
  state(share: string, partner: string): Promise<{ sequence: number; confirmed: number; remote: number }>;
  setConfirmed(share: string, partner: string, sequence: number): Promise<null>;
  needs(share: string, partner: string, deviceFolder: string, after: string, limit: number): Promise<IndexNeed[]>;
  entry(share: string, path: string): Promise<IndexEntry | null>;
  adopt(share: string, path: string, version: Record<string, number>): Promise<null>;
  /** The same for many paths at once, in one transaction. */
  adoptAll?(share: string, adoptions: { path: string; version: Record<string, number> }[]): Promise<null>;
  planArrival(a: { share: string; deviceFolder: string; self: string; entry: IndexEntry; names: Record<string, string> }): Promise<ArrivalPlan>;
  /** `mtime`: the version's time as its maker saw it (nanoseconds as text). */
  recordArrival(a: { share: string; deviceFolder: string; path: string; version: Record<string, number>; sha256: string; by: string; mtime?: string }): Promise<null>;
  /** A partner's tombstone: the copy here goes into ".versions" only when the tombstone has seen it; whether it went. */
  applyDeletion(a: { share: string; deviceFolder: string; self: string; entry: IndexEntry }): Promise<boolean>;
  /** A partner's move from `tombstone.path` to `entry.path`: the copy here moves too when it is the version the tombstone has seen; whether it moved. */
  applyMove(a: { share: string; deviceFolder: string; self: string; tombstone: IndexEntry; entry: IndexEntry }): Promise<boolean>;
  recordDeletion(share: string, path: string, version: Record<string, number>): Promise<null>;
  /** Retention removes the file here only: its removal never travels. */
  expire(share: string, path: string): Promise<null>;
  forgetShare(share: string): Promise<null>;
}

/**
 * How a call reaches the host. `bytes` names the one argument that carries raw bytes (the
 * transport may move it compactly instead of as a JSON array); a result that is bytes comes
 * back as a Uint8Array, decoded into `into` when it is given and large enough (the caller's
 * reusable buffer). Rejects with the host's error text (a string).
 */
export interface HostTransport {
  call(name: string, args: Record<string, unknown>, bytes?: { key: string; value: Uint8Array }, into?: Uint8Array): Promise<unknown>;
}

export interface HostCommands {
  getComputerName(): Promise<string>;
  getHardwareId(): Promise<string>;
  readClipboardText(): Promise<string>;
  writeClipboardText(text: string): Promise<null>;
  openUrl(url: string): Promise<null>;
  /** Resolves never on success: the program exits. */
  installAndExit(filePath: string): Promise<null>;
  logMessage(level: string, message: string): Promise<null>;
  /**
   * With `isLast`, the path the file was stored at. `replace`: the stamp of the copy last
   * exchanged under `fileName`; while the file there still has it, the arriving file replaces
   * it (the old one moves to the folder's ".versions") instead of taking a numbered name.
   */
  saveFileChunk(a: {
    tempId: string; deviceFolder: string; fileName: string; chunk: Uint8Array; isFirst: boolean; isLast: boolean; replace?: FileStamp;
    /** Only `fileName`: a name taken by anything but the copy with `replace` fails the call, and the temporary file stays. */
    exact?: boolean;
  }): Promise<string>;
  /** The bytes read, possibly a view into `into` when it is given. */
  readFileChunk(filePath: string, offset: number, length: number, into?: Uint8Array): Promise<Uint8Array>;
  getFileSize(filePath: string): Promise<number>;
  /** Bytes left for a file arriving into the device folder (the less of its file system and the temporary folder's). */
  getFreeSpace(deviceFolder: string): Promise<number>;
  /** The file systems a file arriving into the device folder takes room on, each with its bytes left. */
  getFolderRoom(deviceFolder: string): Promise<FolderRoom>;
  /** Removes a transfer's temporary file, and its record of verified blocks if it has one. */
  deleteTempFile(tempId: string): Promise<null>;
  /**
   * Keeps the arrival `tempId` for resuming, and answers how many bytes of it are here and
   * verified: those of an earlier partial of the same file from the same partner (same path,
   * size and time), which the temporary file takes over, else 0.
   */
  openPartial(a: { tempId: string; partner: string; path: string; size: number; modified: number }): Promise<number>;
  /** Removes partials older than a week and those of partners not in `partners`. */
  prunePartials(partners: string[]): Promise<number>;
  /** The length and last-write time of a file. */
  getFileStamp(filePath: string): Promise<FileStamp>;
  /**
   * With `versions`, the replaced copies in each device folder's ".versions", labelled
   * "{folder}/.versions"; with `top`, the files at the top of each folder only.
   */
  listSyncedFiles(customScans: FolderScan[], options?: { versions?: boolean; top?: boolean }): Promise<FileEntry[]>;
  deleteFile(deviceFolder: string, fileName: string): Promise<null>;
  /** The files of a dropped or picked folder, each named by its path below the folder's parent ("Album/2024/b.jpg"); rejects for anything but a folder. */
  listChosenFolder(folderPath: string): Promise<FileEntry[]>;
  /** Moves the file at `from` to `to` (relative paths) while it still has the stamp `expected`; the new path. */
  moveFile(deviceFolder: string, from: string, to: string, expected: FileStamp): Promise<string>;
  /** The path of the copy kept in the device folder (the source's own when it already lies there). */
  copyFileLocally(sourcePath: string, deviceFolder: string, fileName: string): Promise<string>;
  createDeviceFolder(deviceFolder: string): Promise<null>;
  openDeviceSyncFolder(deviceFolder: string): Promise<null>;
  openSyncFolder(): Promise<null>;
  openFile(deviceFolder: string, fileName: string): Promise<null>;
  startDrag(filePath: string): Promise<null>;
  /** Asks the user for a folder with the system's chooser; its path, or "" when cancelled. */
  chooseFolder(title: string): Promise<string>;
  /** The folder index; a host without one serves partners as before it. */
  index?: IndexCommands;
  /** Moves the file into its folder's ".versions" instead of deleting it; where it went. */
  setAside?(deviceFolder: string, fileName: string): Promise<string>;
}

export function createIndexCommands(call: <T>(name: string, args?: Record<string, unknown>) => Promise<T>): IndexCommands {
  return {
    scan: (a) => call('index_scan', a),
    changes: (share, after, limit) => call('index_changes', { share, after, limit }),
    storeRemote: (share, partner, entries) => call('index_store_remote', { share, partner, entries }),
    state: (share, partner) => call('index_state', { share, partner }),
    setConfirmed: (share, partner, sequence) => call('index_set_confirmed', { share, partner, sequence }),
    needs: (share, partner, deviceFolder, after, limit) => call('index_needs', { share, partner, deviceFolder, after, limit }),
    entry: (share, path) => call('index_entry', { share, path }),
    adopt: (share, path, version) => call('index_adopt', { share, path, version }),
    adoptAll: (share, adoptions) => call('index_adopt_all', { share, adoptions }),
    planArrival: (a) => call('index_plan_arrival', a),
    recordArrival: (a) => call('index_record_arrival', a),
    applyDeletion: (a) => call('index_apply_deletion', a),
    applyMove: (a) => call('index_apply_move', a),
    recordDeletion: (share, path, version) => call('index_record_deletion', { share, path, version }),
    expire: (share, path) => call('index_expire', { share, path }),
    forgetShare: (share) => call('index_forget_share', { share }),
  };
}

export function createHostCommands(transport: HostTransport): HostCommands {
  const call = <T>(name: string, args: Record<string, unknown> = {}) => transport.call(name, args) as Promise<T>;
  return {
    getComputerName: () => call('get_computer_name'),
    getHardwareId: () => call('get_hardware_id'),
    readClipboardText: () => call('read_clipboard_text'),
    writeClipboardText: (text) => call('write_clipboard_text', { text }),
    openUrl: (url) => call('open_url', { url }),
    installAndExit: (filePath) => call('install_and_exit', { filePath }),
    logMessage: (level, message) => call('log_message', { level, message }),
    saveFileChunk: ({ chunk, ...rest }) =>
      transport.call('save_file_chunk', rest, { key: 'chunk', value: chunk }) as Promise<string>,
    readFileChunk: async (filePath, offset, length, into) => {
      const value = await transport.call('read_file_chunk', { filePath, offset, length }, undefined, into);
      return value instanceof Uint8Array ? value : Uint8Array.from(value as number[]);
    },
    getFileSize: (filePath) => call('get_file_size', { filePath }),
    getFreeSpace: (deviceFolder) => call('get_free_space', { deviceFolder }),
    getFolderRoom: (deviceFolder) => call('get_folder_room', { deviceFolder }),
    deleteTempFile: (tempId) => call('delete_temp_file', { tempId }),
    openPartial: (a) => call('open_partial', a),
    prunePartials: (partners) => call('prune_partials', { partners }),
    getFileStamp: (filePath) => call('get_file_stamp', { filePath }),
    listSyncedFiles: (customScans, options) => call('list_synced_files', {
      customScans, ...(options?.versions && { versions: true }), ...(options?.top && { top: true }),
    }),
    deleteFile: (deviceFolder, fileName) => call('delete_file', { deviceFolder, fileName }),
    listChosenFolder: (folderPath) => call('list_chosen_folder', { folderPath }),
    moveFile: (deviceFolder, from, to, expected) => call('move_file', { deviceFolder, from, to, expected }),
    copyFileLocally: (sourcePath, deviceFolder, fileName) => call('copy_file_locally', { sourcePath, deviceFolder, fileName }),
    createDeviceFolder: (deviceFolder) => call('create_device_folder', { deviceFolder }),
    openDeviceSyncFolder: (deviceFolder) => call('open_device_sync_folder', { deviceFolder }),
    openSyncFolder: () => call('open_sync_folder'),
    openFile: (deviceFolder, fileName) => call('open_file', { deviceFolder, fileName }),
    startDrag: (filePath) => call('start_drag', { filePath }),
    chooseFolder: (title) => call('choose_folder', { title }),
    index: createIndexCommands(call),
    setAside: (deviceFolder, fileName) => call('set_aside', { deviceFolder, fileName }),
  };
}
