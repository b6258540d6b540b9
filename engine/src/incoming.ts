// The receiving side of the data-channel protocol: every frame a proven partner's channel
// delivers comes to `handleChannelMessage`, in arrival order. Files are written through the
// host frame by frame (each write issued as its frame arrives, without waiting for the one
// before), so nothing holds a whole file; clipboard text and deletion notices are handled here
// too. A partner is held to what it announced: no more bytes than the size of its "meta", a
// few transfers at once, a bounded queue of writes, and files only where the disk has room.
import { isFileSize, isPlainName, isTargetFolder, isTempId, refuseFrame } from './channel-messages';
import { languageOf, sharedGroupOf, syncDeleteOf, syncModeOf } from './device-settings';
import type { SyncEngine } from './engine';
import type { HostCommands } from './host/commands';
import { asObject, textOf } from './payload';
import {
  ChannelMessageType,
  FREE_SPACE_MARGIN,
  MAX_OPEN_TRANSFERS,
  MAX_PENDING_WRITES,
  PeerLogText,
  REFUSED_NO_SPACE,
  SHARED_GROUP_FOLDER,
  SyncMode,
  TEMP_FOLDER,
  UserText,
  VERSIONS_FOLDER,
} from './protocol';
import { baseName, deletionKey, fileKey } from './recently-processed';
import type { DataChannelLike, KeyValueStorage } from './seams';
import { forgetSyncedVersion, syncedVersionOf } from './synced-versions';

/** Names of the program's own hidden folders inside a device folder: a file must not take them. */
const RESERVED_FILE_NAMES = new Set([TEMP_FOLDER, VERSIONS_FOLDER]);
const isReservedName = (name: string) => RESERVED_FILE_NAMES.has(name.toLowerCase());

/** One incoming file, from its accepted "meta" until it is written, aborted, failed or cleaned up. */
export interface TransferRecord {
  tempId: string;
  fileName: string;
  fileSize: number;
  mimeType: string;
  receivedBytes: number;
  /** The last progress reported for it; only a new value is reported. */
  reportedPercent: number;
  /** The device key of the partner whose channel delivered "meta". */
  senderId: string;
  targetFolder?: string;
  /** The folder it goes to, as known at "meta"; the final write looks again. */
  folder: string;
  /** "done" arrived: binary frames no longer go to this record. */
  finishing: boolean;
  /** Aborted, failed or cleaned up: nothing more is written for it. */
  ended: boolean;
  /** The last write issued for it (at first the disk space check); the final write waits for it. */
  lastWrite: Promise<unknown>;
  /** Resolves when the disk space check has let the file in (or could not tell); writes wait for it. */
  admitted: Promise<unknown>;
  /** The check is over: writes are issued at once. */
  roomChecked: boolean;
  /** Writes issued or waiting for the check that the host has not answered yet. */
  pendingWrites: number;
}

/** What the receiver needs of the partner's link: its channel, and the sending side of it. */
export interface ReceiverLinks {
  openChannel(deviceKey: string): DataChannelLike | undefined;
  /** The partner turned down one of this side's transfers. */
  refusedByPartner(deviceKey: string, tempId: string, reason: string): void;
}

const EMPTY = new Uint8Array(0);

export const percentOf = (bytes: number, size: number): number => Math.min(99, Math.round((bytes * 100) / size));

export class IncomingTransfers {
  /** Keyed by `tempId`, in the order the records were created. */
  readonly activeIncomingTransfers = new Map<string, TransferRecord>();

  constructor(
    private readonly engine: SyncEngine,
    private readonly host: HostCommands,
    private readonly storage: KeyValueStorage,
    private readonly links?: ReceiverLinks,
  ) {}

  handleChannelMessage(deviceKey: string, frame: unknown): void {
    if (!this.engine.getPairedDevices().has(deviceKey)) {
      console.error(PeerLogText.blockedNonPaired(deviceKey));
      return;
    }
    if (typeof frame === 'string') {
      this.handleText(deviceKey, frame);
      return;
    }
    if (frame instanceof ArrayBuffer) this.handleBytes(deviceKey, new Uint8Array(frame));
    else if (ArrayBuffer.isView(frame)) this.handleBytes(deviceKey, new Uint8Array(frame.buffer, frame.byteOffset, frame.byteLength));
  }

  /** The partner's connection is cleaned up: its partial files are deleted and its records dropped. */
  dropPartner(deviceKey: string): void {
    for (const record of [...this.activeIncomingTransfers.values()]) {
      if (record.senderId !== deviceKey) continue;
      record.ended = true;
      this.activeIncomingTransfers.delete(record.tempId);
      try {
        this.host.deleteTempFile(record.tempId).catch((error) => console.error(PeerLogText.cleanupTempFailed, error));
      } catch (error) {
        console.error(PeerLogText.cleanupTempInvokeFailed, error);
      }
    }
  }

  private handleText(deviceKey: string, frame: string): void {
    try {
      const message = asObject(JSON.parse(frame));
      switch (message.type) {
        case ChannelMessageType.meta:
          return this.handleMeta(deviceKey, message);
        case ChannelMessageType.done:
          return void this.handleDone(deviceKey, message.tempId);
        case ChannelMessageType.abort:
          return this.handleAbort(deviceKey, message.tempId);
        case ChannelMessageType.clipboardSync:
          return this.handleClipboard(deviceKey, message);
        case ChannelMessageType.deleteFile:
          return void this.handleDelete(deviceKey, message);
        case ChannelMessageType.refuse:
          if (typeof message.tempId === 'string' && typeof message.reason === 'string') {
            this.links?.refusedByPartner(deviceKey, message.tempId, message.reason);
          }
          return;
      }
    } catch (error) {
      console.error(PeerLogText.textPacketError, error);
    }
  }

  private handleMeta(deviceKey: string, message: Record<string, unknown>): void {
    const { tempId, name, targetFolder, size } = message;
    if (!isTempId(tempId) || !isPlainName(name) || !isTargetFolder(targetFolder) || isReservedName(name)) {
      console.error(PeerLogText.badPeerName, { tempId, name, targetFolder });
      return;
    }
    if (!isFileSize(size)) {
      console.error(PeerLogText.badSize, { tempId, name, size });
      return;
    }
    if (!this.mayUseFolder(deviceKey, targetFolder)) return;
    let mode: string = SyncMode.sendReceive;
    try {
      mode = syncModeOf(this.storage, deviceKey);
    } catch (error) {
      console.error(PeerLogText.syncModeReceiveError, error);
    }
    if (mode === SyncMode.sendOnly) {
      console.warn(PeerLogText.blockedSendOnly(name, deviceKey));
      this.engine.onErrorCallback?.(UserText.sendOnlyBlocked(name, this.deviceName(deviceKey))[languageOf(this.storage)]);
      return;
    }
    // A record with the same identifier is replaced, and the new one counts as the newest.
    // Only the partner that opened it may replace it: another partner reusing the identifier
    // would otherwise write into its temporary file.
    const replaced = this.activeIncomingTransfers.get(tempId);
    if (replaced && replaced.senderId !== deviceKey) {
      console.error(PeerLogText.foreignTransfer(deviceKey));
      return;
    }
    if (!replaced && this.openTransfersOf(deviceKey) >= MAX_OPEN_TRANSFERS) {
      console.error(PeerLogText.tooManyTransfers(deviceKey));
      return;
    }
    if (replaced) replaced.ended = true;
    this.activeIncomingTransfers.delete(tempId);
    const folder = targetFolder ?? this.engine.getDeviceFolderOrPath(deviceKey);
    const record: TransferRecord = {
      tempId,
      fileName: name,
      fileSize: size,
      mimeType: typeof message.mime === 'string' ? message.mime : '',
      receivedBytes: 0,
      reportedPercent: 0,
      senderId: deviceKey,
      targetFolder,
      folder,
      finishing: false,
      ended: false,
      lastWrite: Promise.resolve(),
      admitted: Promise.resolve(),
      roomChecked: false,
      pendingWrites: 0,
    };
    record.admitted = record.lastWrite = this.checkRoom(record);
    this.activeIncomingTransfers.set(tempId, record);
    this.engine.onProgress?.(deviceKey, 0, 'receiving');
  }

  /** A file or deletion for the shared group is taken only from a device included in it here. */
  private mayUseFolder(deviceKey: string, targetFolder: string | undefined): boolean {
    if (targetFolder !== SHARED_GROUP_FOLDER || sharedGroupOf(this.storage, deviceKey)) return true;
    console.error(PeerLogText.notInSharedGroup(deviceKey));
    return false;
  }

  private openTransfersOf(deviceKey: string): number {
    let open = 0;
    for (const record of this.activeIncomingTransfers.values()) if (record.senderId === deviceKey) open++;
    return open;
  }

  /**
   * Lets the file in when its folder's disk keeps the margin besides it; otherwise the transfer
   * is refused, here and to the partner. Its frames wait for this meanwhile. When the free space
   * cannot be learnt the file is let in: the check guards against filling the disk, and a
   * failed write still ends the transfer.
   */
  private async checkRoom(record: TransferRecord): Promise<void> {
    let free: unknown;
    try {
      free = await this.host.getFreeSpace(record.folder);
    } catch (error) {
      console.error(PeerLogText.freeSpaceError, error);
    }
    record.roomChecked = true;
    if (record.ended || typeof free !== 'number' || free > record.fileSize + FREE_SPACE_MARGIN) return;
    const language = languageOf(this.storage);
    this.endTransfer(record, PeerLogText.noSpace(record.fileName, record.senderId), UserText.noSpace(this.engine.getMyDetails().name)[language]);
    try {
      this.links?.openChannel(record.senderId)?.send(refuseFrame(record.tempId, REFUSED_NO_SPACE));
    } catch (error) {
      console.error(PeerLogText.refuseSendFailed, error);
    }
  }

  /** Binary frames carry no identifier: each goes to the partner's oldest open record. */
  private handleBytes(deviceKey: string, bytes: Uint8Array): void {
    let record: TransferRecord | undefined;
    for (const candidate of this.activeIncomingTransfers.values()) {
      if (candidate.senderId === deviceKey && !candidate.finishing) {
        record = candidate;
        break;
      }
    }
    if (!record) return;
    if (record.receivedBytes + bytes.length > record.fileSize) {
      this.endTransfer(record, PeerLogText.overrun(record.fileName, deviceKey), UserText.overrun(record.fileName, this.deviceName(deviceKey))[languageOf(this.storage)]);
      return;
    }
    if (record.pendingWrites >= MAX_PENDING_WRITES) {
      this.endTransfer(record, PeerLogText.writeBacklog(record.fileName, deviceKey), UserText.writeBacklog(record.fileName, this.deviceName(deviceKey))[languageOf(this.storage)]);
      return;
    }
    const isFirst = record.receivedBytes === 0;
    record.receivedBytes += bytes.length;
    this.write(record, bytes, isFirst);
    const percent = percentOf(record.receivedBytes, record.fileSize);
    if (percent !== record.reportedPercent) this.engine.onProgress?.(deviceKey, (record.reportedPercent = percent), 'receiving');
  }

  /**
   * Issues the write of one frame, at once when the disk space check is over, else after it (in
   * frame order either way). A write whose transfer has ended meanwhile is dropped, bytes and all.
   */
  private write(record: TransferRecord, chunk: Uint8Array, isFirst: boolean): void {
    record.pendingWrites++;
    const issue = () =>
      record.ended
        ? Promise.resolve('')
        : this.host.saveFileChunk({ tempId: record.tempId, deviceFolder: record.folder, fileName: record.fileName, chunk, isFirst, isLast: false });
    const write = record.roomChecked ? issue() : record.admitted.then(issue);
    record.lastWrite = write;
    write.then(
      () => record.pendingWrites--,
      (error) => {
        record.pendingWrites--;
        this.writeFailed(record, error);
      },
    );
  }

  /** A failed write ends the transfer as an abort would: no final write, the temporary file deleted. */
  private writeFailed(record: TransferRecord, error: unknown): void {
    this.endTransfer(record, PeerLogText.writeFailed, undefined, error);
  }

  /** Ends a transfer the partner did not end: nothing more is written, its temporary file is deleted. */
  private endTransfer(record: TransferRecord, logText: string, notice?: string, error?: unknown): void {
    if (record.ended) return;
    record.ended = true;
    console.error(logText, ...(error === undefined ? [] : [error]));
    if (this.activeIncomingTransfers.get(record.tempId) === record) this.activeIncomingTransfers.delete(record.tempId);
    this.engine.onProgress?.(record.senderId, 0, null);
    this.host.deleteTempFile(record.tempId).catch((deleteError) => console.error(PeerLogText.abortTempFailed, deleteError));
    if (notice !== undefined) this.engine.onErrorCallback?.(notice);
  }

  private deviceName(deviceKey: string): string {
    return this.engine.getPairedDevices().get(deviceKey) || deviceKey;
  }

  /**
   * Moves the finished file into place once every write of it has succeeded: in place of the
   * copy last exchanged under that name while that copy is unchanged here (the host keeps the
   * old one in ".versions"), else under a free name. The name it was stored under is what the
   * scanner must not send back. A final write that fails leaves the record until the partner's
   * connection is cleaned up, which deletes the temporary file.
   */
  private async handleDone(deviceKey: string, tempId: unknown): Promise<void> {
    const record = this.ownRecord(deviceKey, tempId);
    if (!record || record.finishing || record.ended) return;
    record.finishing = true;
    const folder = this.folderOf(record);
    this.engine.addToRecentlyProcessed(fileKey(folder, record.fileName, record.fileSize));
    try {
      await record.lastWrite.catch(() => undefined);
      if (record.ended) return;
      const replace = syncedVersionOf(this.storage, folder, record.fileName);
      const stored = await this.host.saveFileChunk({
        tempId: record.tempId, deviceFolder: folder, fileName: record.fileName, chunk: EMPTY, isFirst: false, isLast: true, ...(replace && { replace }),
      });
      const storedName = typeof stored === 'string' ? baseName(stored) : record.fileName;
      this.engine.addToRecentlyProcessed(fileKey(folder, storedName, record.receivedBytes));
      // The scanner records the new version when it first sees it.
      forgetSyncedVersion(this.storage, folder, storedName);
      if (record.ended) return;
      this.engine.onProgress?.(deviceKey, 100, null);
      this.engine.onFileReceived?.();
      this.activeIncomingTransfers.delete(record.tempId);
    } catch (error) {
      console.error(PeerLogText.textPacketError, error);
    }
  }

  private handleAbort(deviceKey: string, tempId: unknown): void {
    const record = this.ownRecord(deviceKey, tempId);
    if (!record) return;
    record.ended = true;
    console.warn(PeerLogText.abortedBySender(record.fileName));
    this.engine.onProgress?.(deviceKey, 0, null);
    this.host.deleteTempFile(record.tempId).catch((error) => console.error(PeerLogText.abortTempFailed, error));
    this.activeIncomingTransfers.delete(record.tempId);
  }

  private handleClipboard(deviceKey: string, message: Record<string, unknown>): void {
    console.log(PeerLogText.receivedClipboard(deviceKey));
    this.engine.onClipboardReceived?.(deviceKey, textOf(message, 'text') ?? '');
  }

  private async handleDelete(deviceKey: string, message: Record<string, unknown>): Promise<void> {
    const { name, targetFolder } = message;
    if (!isPlainName(name) || !isTargetFolder(targetFolder)) {
      console.error(PeerLogText.badPeerName, { name, targetFolder });
      return;
    }
    if (!this.mayUseFolder(deviceKey, targetFolder)) return;
    console.log(PeerLogText.receivedDelete(deviceKey, name));
    let enabled = true;
    try {
      enabled = syncDeleteOf(this.storage, deviceKey);
    } catch (error) {
      console.error(PeerLogText.syncDeleteReadError, error);
    }
    if (!enabled) {
      console.log(PeerLogText.syncDeleteDisabled(deviceKey));
      return;
    }
    const folder = targetFolder === SHARED_GROUP_FOLDER ? SHARED_GROUP_FOLDER : this.engine.getDeviceFolderOrPath(deviceKey);
    // Carried out on the partner's word: the scanner must not announce it again.
    this.engine.addToRecentlyProcessed(deletionKey(folder, name));
    try {
      await this.host.deleteFile(folder, name);
      console.log(PeerLogText.deletedRemotely(name, deviceKey));
      this.engine.onFileReceived?.();
    } catch (error) {
      console.error(PeerLogText.deleteFailed, error);
    }
  }

  /** The transfer named `tempId`, if the partner `deviceKey` opened it; nobody else may end it. */
  private ownRecord(deviceKey: string, tempId: unknown): TransferRecord | undefined {
    const record = typeof tempId === 'string' ? this.activeIncomingTransfers.get(tempId) : undefined;
    return record?.senderId === deviceKey ? record : undefined;
  }

  private folderOf(record: TransferRecord): string {
    return record.targetFolder ?? this.engine.getDeviceFolderOrPath(record.senderId);
  }
}
