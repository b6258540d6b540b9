// The receiving side of a file transfer: the channel router hands it each "meta", "done" and
// "abort" and every binary frame of a proven partner's channel, in arrival order. Files are
// written through the host frame by frame (each write issued as its frame arrives, without
// waiting for the one before), so nothing holds a whole file. A partner is held to what it
// announced: no more bytes than the size of its "meta", a few transfers at once, a bounded
// queue of writes, and files only where the disk has room.
import { acceptedPathOf, directFrame, goOnFrame, isFileSize, isTargetFolder, isTransferId, receivedFrame, refuseFrame, resumeFrame, stopFrame } from './channel-messages';
import type { DirectEvent, DirectInvitation, DirectLinks } from './direct-road';
import { languageOf, mayAcceptFrom, settingsOf, sharedGroupOf } from '../device-settings';
import { DiskRoom, type Hold } from './disk-room';
import { receivedEnd, reportEnd, type TransferEnding } from './endings';
import { fileKey, storedPath } from './files';
import { PLACE_TAKEN, type FileStamp, type HostCommands, type IndexEntry } from '../host/commands';
import { isIndexEntry, type Arrivals } from './agreement';
import type { PartnerBook, ReceiverLinks, RecentMarks, TransferEvents } from './ports';
import { percentOf, percentSteps, type TransferStop } from './progress';
import {
  ChannelMessageType,
  MAX_OPEN_TRANSFERS,
  MAX_PENDING_WRITES,
  PeerLogText,
  REFUSED_BAD_NAME,
  REFUSED_CANCELLED,
  REFUSED_NO_SPACE,
  REFUSED_RESEND_WHOLE,
  RESUME_BLOCK_BYTES,
  SHARED_GROUP_FOLDER,
  UserText,
} from '../protocol';
import type { DataChannelLike, KeyValueStorage } from '../seams';
import { forgetSyncedVersion, syncedVersionOf } from './synced-versions';

/** One incoming file, from its accepted "meta" until it is written, aborted, failed or cleaned up. */
export interface TransferRecord {
  transferId: string;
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
  /** Its room on the disks while it is open, from the check on. */
  hold?: Hold;
  /** Bytes the host has written to its temporary file so far. */
  storedBytes: number;
  /** Writes issued or waiting for the check that the host has not answered yet. */
  pendingWrites: number;
  /**
   * The bytes take the direct road: the link's outcome once it is known, and what "done"
   * said once it has arrived. The file is finished when both are there.
   */
  direct?: { outcome?: DirectEvent; done?: { sha256?: string } };
  /** The whole file came in its first frame: kept for "done", which writes and finishes it in one host call. */
  whole?: Uint8Array;
  /** When its "meta" came (ms since 1970). */
  startedAt: number;
  /** The file's entry in the sender's folder index, when it keeps one. */
  entry?: IndexEntry;
  /** The sender offered to resume: the partial and its record stay when the sender goes away. */
  resumable?: boolean;
  /** The bytes of an earlier partial the transfer went on from. */
  offset: number;
}

/** The last-write time a "meta" offering to resume announces, when it offers that. */
function resumeOffer(message: Record<string, unknown>): number | undefined {
  return message.resume === 1 && isFileSize(message.modified) ? message.modified : undefined;
}

const EMPTY = new Uint8Array(0);
const EMPTY_SHA256 = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';

/** The SHA-256 of bytes held in the page (a file that came in one frame), in lower-case hex. */
async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = new Uint8Array(await globalThis.crypto.subtle.digest('SHA-256', bytes));
  return Array.from(digest, (value) => value.toString(16).padStart(2, '0')).join('');
}

/**
 * Whether what arrived is what was sent: exactly `size` bytes, and the sender's SHA-256 when it
 * gave one.
 */
export function intact(arrived: { sha256: string; bytes: number } | undefined, size: number, sha256: string | undefined): boolean {
  return arrived !== undefined && arrived.bytes === size && (sha256 === undefined || arrived.sha256 === sha256);
}

/** A file or deletion for the shared group is taken only from a device included in it here. */
export function mayUseFolder(storage: KeyValueStorage, deviceKey: string, targetFolder: string | undefined): boolean {
  if (targetFolder !== SHARED_GROUP_FOLDER || sharedGroupOf(storage, deviceKey)) return true;
  console.error(PeerLogText.notInSharedGroup(deviceKey));
  return false;
}

/** What the receiving side works with. */
export interface IncomingDeps {
  book: PartnerBook;
  events: TransferEvents;
  recent: RecentMarks;
  host: HostCommands;
  storage: KeyValueStorage;
  links: ReceiverLinks;
  /** The host's direct link; without it every file takes the channel. */
  direct?: DirectLinks;
  /** Where files with an index entry land; without it they land as files without one. */
  arrivals?: Arrivals;
}

/** How often a file with an index entry is placed anew when its place changed just before it landed. */
const PLACE_ATTEMPTS = 3;

/** The host's refusal of an exact save whose name changed meanwhile. */
const isPlaceTaken = (error: unknown): boolean => typeof error === 'string' && error.startsWith(PLACE_TAKEN);

/** The sender's hash of the bytes it sent is not that of the version its index entry names. */
function changedWhileSent(record: TransferRecord, sha256: string | undefined): boolean {
  return record.entry !== undefined && sha256 !== undefined && sha256.toLowerCase() !== record.entry.sha256;
}

/** Nothing more is written for the record, and its room on the disks is free again. */
function stop(record: TransferRecord): void {
  record.ended = true;
  record.hold?.release();
}

/** Transfers cancelled here whose "done" may still come: it is not answered as stored. */
const REMEMBERED_CANCELS = 32;

export class IncomingTransfers {
  /** Keyed by `transferId`, in the order the records were created. */
  readonly activeIncomingTransfers = new Map<string, TransferRecord>();
  /** Transfers their sender paused, by `transferId`: the partial waits for the next offer, or a Cancel. */
  readonly pausedTransfers = new Map<string, TransferRecord>();
  private readonly cancelledHere = new Set<string>();
  now: () => number = () => Date.now();
  /** The room of every file let in and not yet written, per file system. */
  private readonly room = new DiskRoom(
    (folder) => this.host.getFolderRoom(folder),
    () => this.now(),
    (error) => console.error(PeerLogText.freeSpaceError, error),
  );
  private readonly book: PartnerBook;
  private readonly events: TransferEvents;
  private readonly recent: RecentMarks;
  private readonly host: HostCommands;
  private readonly storage: KeyValueStorage;
  private readonly links: ReceiverLinks;
  private readonly direct?: DirectLinks;
  private readonly arrivals?: Arrivals;

  constructor(deps: IncomingDeps) {
    ({ book: this.book, events: this.events, recent: this.recent, host: this.host, storage: this.storage, links: this.links, direct: this.direct, arrivals: this.arrivals } = deps);
  }

  /**
   * A hold on `bytes` for files arriving into `folder` when its disks keep their margin besides
   * them and everything let in before; undefined otherwise. Runs of small files take room here too.
   */
  admitTo(folder: string, bytes: number): Promise<Hold | undefined> {
    return this.room.admitTo(folder, bytes);
  }

  /**
   * The partner's connection is cleaned up: its records are dropped, and their partial files
   * deleted, but for those its sender can resume: they stay, paused, for its next offer.
   */
  dropPartner(deviceKey: string): void {
    for (const record of [...this.activeIncomingTransfers.values()]) {
      if (record.senderId !== deviceKey) continue;
      stop(record);
      this.activeIncomingTransfers.delete(record.transferId);
      this.tellEnd(record, 'interrupted');
      if (record.resumable && !record.finishing) {
        void this.closeLink(record);
        const bytes = Math.round((record.fileSize * record.reportedPercent) / 100);
        this.events.progress(deviceKey, record.reportedPercent, 'receiving', { bytes, size: record.fileSize, paused: true });
        continue;
      }
      try {
        this.deleteTemp(record, PeerLogText.cleanupTempFailed);
      } catch (error) {
        console.error(PeerLogText.cleanupTempInvokeFailed(deviceKey), error);
      }
    }
  }

  /**
   * A "meta": a new transfer, let in or refused; a refused offer to resume or of the direct
   * road is declined at once.
   */
  meta(deviceKey: string, message: Record<string, unknown>): void {
    this.handleMeta(deviceKey, message);
    const { tempId: transferId } = message;
    if (resumeOffer(message) !== undefined && isTransferId(transferId) && !this.ownRecord(deviceKey, transferId)) {
      this.answerResume(deviceKey, transferId, 0);
    }
    this.declineRefusedLink(deviceKey, message);
  }

  private handleMeta(deviceKey: string, message: Record<string, unknown>): void {
    const { tempId: transferId, targetFolder, size } = message;
    const name = acceptedPathOf(message);
    if (!isTransferId(transferId) || name === undefined || !isTargetFolder(targetFolder)) {
      console.error(PeerLogText.badPeerName, { transferId, name: message.name, path: message.path, targetFolder });
      if (isTransferId(transferId)) this.refuse(deviceKey, transferId, REFUSED_BAD_NAME);
      return;
    }
    if (!isFileSize(size)) {
      console.error(PeerLogText.badSize, { transferId, name, size });
      return;
    }
    if (!mayUseFolder(this.storage, deviceKey, targetFolder)) return;
    let allowed = true;
    try {
      allowed = mayAcceptFrom(settingsOf(this.storage, deviceKey));
    } catch (error) {
      console.error(PeerLogText.syncModeReceiveError(deviceKey), error);
    }
    if (!allowed) {
      console.warn(PeerLogText.blockedSendOnly(name, deviceKey));
      this.events.error(UserText.sendOnlyBlocked(name, this.book.nameOf(deviceKey))[languageOf(this.storage)]);
      return;
    }
    // A record with the same identifier is replaced, and the new one counts as the newest.
    // Only the partner that opened it may replace it: another partner reusing the identifier
    // would otherwise write into its temporary file.
    const replaced = this.activeIncomingTransfers.get(transferId);
    if (replaced && replaced.senderId !== deviceKey) {
      console.error(PeerLogText.foreignTransfer(deviceKey));
      return;
    }
    if (!replaced && this.openTransfersOf(deviceKey) >= MAX_OPEN_TRANSFERS) {
      console.error(PeerLogText.tooManyTransfers(deviceKey));
      return;
    }
    if (replaced) stop(replaced);
    this.activeIncomingTransfers.delete(transferId);
    // A new offer of a file its sender paused takes over the partial (or leaves it to be pruned).
    for (const paused of [...this.pausedTransfers.values()]) {
      if (paused.senderId === deviceKey && paused.fileName === name) this.pausedTransfers.delete(paused.transferId);
    }
    // A link of the record replaced must be over before this one writes the same temporary file.
    const linkClosed = replaced?.direct ? this.closeLink(replaced) : undefined;
    const folder = targetFolder ?? this.book.folderOf(deviceKey);
    const record: TransferRecord = {
      transferId,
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
      storedBytes: 0,
      pendingWrites: 0,
      startedAt: this.now(),
      offset: 0,
      ...(isIndexEntry(message.entry) && message.entry.path === name && !message.entry.deleted && { entry: message.entry }),
    };
    const modified = size >= RESUME_BLOCK_BYTES ? resumeOffer(message) : undefined;
    // An earlier transfer of the same file from this partner lets go of its partial first.
    const earlier = modified === undefined ? [] : this.letGoOf(deviceKey, name);
    const ready = linkClosed || earlier.length > 0 ? Promise.all([linkClosed, ...earlier]) : undefined;
    record.admitted = record.lastWrite = ready ? ready.then(() => this.checkRoom(record)) : this.checkRoom(record);
    if (modified !== undefined) {
      record.resumable = true;
      record.admitted = record.lastWrite = record.admitted.then(() => this.openPartial(record, modified));
    }
    this.activeIncomingTransfers.set(transferId, record);
    this.events.progress(deviceKey, 0, 'receiving', { bytes: 0, size });
    if (message.direct === 1 && this.direct) {
      record.direct = {};
      void this.openLink(record, this.direct);
    }
  }

  /** Ends the open transfers of `name` from the partner without deleting their partials; resolves once nothing more is written for them. */
  private letGoOf(deviceKey: string, name: string): Promise<unknown>[] {
    const closed: Promise<unknown>[] = [];
    for (const other of [...this.activeIncomingTransfers.values()]) {
      if (other.senderId !== deviceKey || other.fileName !== name) continue;
      stop(other);
      this.activeIncomingTransfers.delete(other.transferId);
      closed.push(this.closeLink(other), other.lastWrite.catch(() => undefined));
    }
    return closed;
  }

  /**
   * Keeps the arrival for resuming, taking over an earlier partial of the same file, and tells
   * the sender how many bytes of it are here: it goes on from there.
   */
  private async openPartial(record: TransferRecord, modified: number): Promise<void> {
    if (record.ended) return;
    let offset = 0;
    try {
      const held = await this.host.openPartial({ tempId: record.transferId, partner: record.senderId, path: record.fileName, size: record.fileSize, modified });
      if (isFileSize(held) && held <= record.fileSize) offset = held;
    } catch (error) {
      console.error(PeerLogText.partialFailed(record.fileName), error);
    }
    if (record.ended) return;
    record.offset = record.receivedBytes = record.storedBytes = offset;
    record.hold?.wrote(offset);
    this.answerResume(record.senderId, record.transferId, offset);
    if (offset === 0) return;
    console.log(PeerLogText.resumingFrom(record.fileName, offset));
    record.reportedPercent = percentOf(offset, record.fileSize);
    this.events.progress(record.senderId, record.reportedPercent, 'receiving', { bytes: offset, size: record.fileSize, resumedFrom: offset });
  }

  private answerResume(deviceKey: string, transferId: string, offset: number): void {
    try {
      this.links.openChannel(deviceKey)?.send(resumeFrame(transferId, offset));
    } catch (error) {
      console.error(PeerLogText.partialFailed(transferId), error);
    }
  }

  /**
   * Opens the host's listener for a record whose sender offered the direct road, once the file
   * is let in, and tells the sender where it listens; or tells it that the channel must carry
   * the file (the pair does not allow the road, or the listener could not be opened).
   */
  private async openLink(record: TransferRecord, direct: DirectLinks): Promise<void> {
    const answer = (invitation?: DirectInvitation) => this.answerLink(record.senderId, record.transferId, invitation);
    await record.admitted;
    const pair = record.ended ? undefined : await this.links.pairOf?.(record.senderId);
    if (record.ended) return;
    if (!pair) {
      record.direct = undefined;
      return answer();
    }
    const progress = percentSteps(record.fileSize, (percent, bytes) => {
      record.reportedPercent = percent;
      if (!record.ended) this.events.progress(record.senderId, percent, 'receiving', { bytes, size: record.fileSize, road: 'direct' });
    }, record.reportedPercent);
    const outcome = direct.outcome(record.transferId, (bytes) => {
      record.hold?.wrote(bytes);
      progress(bytes);
    });
    let invitation;
    try {
      invitation = await (record.offset > 0
        ? direct.host.listen(record.transferId, pair.local, record.fileSize, record.offset)
        : direct.host.listen(record.transferId, pair.local, record.fileSize));
    } catch (error) {
      console.error(PeerLogText.directUnavailable, error);
      direct.forget(record.transferId);
      record.direct = undefined;
      return answer();
    }
    if (record.ended) return void this.closeLink(record);
    answer(invitation);
    const event = await outcome;
    if (event.type === 'received') record.hold?.wrote(event.bytes);
    if (record.ended || !record.direct) return;
    record.direct.outcome = event;
    if (event.type !== 'received') console.warn(PeerLogText.directFailed(record.fileName, event.error ?? event.type));
    void this.finishDirect(record);
  }

  /** Deletes the record's temporary file, after its link (if any) has let go of it. */
  private deleteTemp(record: TransferRecord, logText: string): void {
    const remove = () => this.host.deleteTempFile(record.transferId);
    const removed = record.direct && this.direct ? this.closeLink(record).then(remove) : remove();
    removed.catch((error) => console.error(logText, error));
  }

  /** Ends the record's link, if it has one; resolves once nothing more is written for it. */
  private closeLink(record: TransferRecord): Promise<unknown> {
    if (!record.direct || !this.direct) return Promise.resolve();
    this.direct.forget(record.transferId);
    return this.direct.host.cancel(record.transferId).catch((error) => console.error(PeerLogText.directUnavailable, error));
  }

  /**
   * A refused "meta" that offered the direct road is answered at once, so that its sender does
   * not wait for a listener before it sends the file over the channel.
   */
  private declineRefusedLink(deviceKey: string, message: Record<string, unknown>): void {
    const { tempId: transferId } = message;
    if (message.direct !== 1 || !this.direct || !isTransferId(transferId) || this.ownRecord(deviceKey, transferId)) return;
    this.answerLink(deviceKey, transferId);
  }

  /** The "direct" frame: where this host listens for the transfer's bytes, or that it will not. */
  private answerLink(deviceKey: string, transferId: string, invitation?: DirectInvitation): void {
    try {
      this.links.openChannel(deviceKey)?.send(directFrame(transferId, invitation));
    } catch (error) {
      console.error(PeerLogText.directUnavailable, error);
    }
  }

  private openTransfersOf(deviceKey: string): number {
    let open = 0;
    for (const record of this.activeIncomingTransfers.values()) if (record.senderId === deviceKey) open++;
    return open;
  }

  /**
   * Lets the file in when the disks it takes room on keep the margin besides it and everything
   * let in before; otherwise the transfer is refused, here and to the partner. Its frames wait
   * for this meanwhile.
   */
  private async checkRoom(record: TransferRecord): Promise<void> {
    // As DiskRoom.admitTo, with one wait less: a partner's frames that come meanwhile wait for it.
    const question = this.room.question(record.folder);
    let answer: unknown;
    try {
      answer = await question.answer;
    } catch (error) {
      console.error(PeerLogText.freeSpaceError, error);
    }
    record.roomChecked = true;
    const hold = this.room.admit(question, answer, record.fileSize);
    if (record.ended) return hold?.release();
    record.hold = hold;
    if (hold) return;
    const language = languageOf(this.storage);
    this.endTransfer(record, PeerLogText.noSpace(record.fileName, record.senderId), UserText.noSpace(this.book.ownName())[language], undefined, 'refused');
    this.refuse(record.senderId, record.transferId, REFUSED_NO_SPACE);
  }

  /** Tells the sender that this side will not take its transfer `transferId`, and why. */
  private refuse(deviceKey: string, transferId: string, reason: string): void {
    try {
      this.links.openChannel(deviceKey)?.send(refuseFrame(transferId, reason));
    } catch (error) {
      console.error(PeerLogText.refuseSendFailed, error);
    }
  }

  /** Binary frames carry no identifier: each goes to the partner's oldest open record. */
  bytes(deviceKey: string, bytes: Uint8Array): void {
    let record: TransferRecord | undefined;
    for (const candidate of this.activeIncomingTransfers.values()) {
      if (candidate.senderId === deviceKey && !candidate.finishing && !candidate.direct) {
        record = candidate;
        break;
      }
    }
    if (!record) return;
    if (record.receivedBytes + bytes.length > record.fileSize) {
      this.endTransfer(record, PeerLogText.overrun(record.fileName, deviceKey), UserText.overrun(record.fileName, this.book.nameOf(deviceKey))[languageOf(this.storage)]);
      return;
    }
    if (record.pendingWrites >= MAX_PENDING_WRITES) {
      this.endTransfer(record, PeerLogText.writeBacklog(record.fileName, deviceKey), UserText.writeBacklog(record.fileName, this.book.nameOf(deviceKey))[languageOf(this.storage)]);
      return;
    }
    const isFirst = record.receivedBytes === 0;
    record.receivedBytes += bytes.length;
    // A small file is one frame: it is written and finished by one host call at "done" instead of two.
    if (isFirst && record.receivedBytes === record.fileSize) record.whole = bytes;
    else this.write(record, bytes, isFirst);
    const percent = percentOf(record.receivedBytes, record.fileSize);
    if (percent !== record.reportedPercent) {
      this.events.progress(deviceKey, (record.reportedPercent = percent), 'receiving', { bytes: record.receivedBytes, size: record.fileSize });
    }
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
        : this.host.saveFileChunk({ tempId: record.transferId, deviceFolder: record.folder, fileName: record.fileName, chunk, isFirst, isLast: false });
    const write = record.roomChecked ? issue() : record.admitted.then(issue);
    record.lastWrite = write;
    write.then(
      () => {
        record.pendingWrites--;
        record.storedBytes += chunk.length;
        record.hold?.wrote(record.storedBytes);
      },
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
  private endTransfer(record: TransferRecord, logText: string, notice?: string, error?: unknown, ending: TransferEnding = 'failed'): void {
    if (record.ended) return;
    stop(record);
    this.tellEnd(record, ending);
    console.error(logText, ...(error === undefined ? [] : [error]));
    if (this.activeIncomingTransfers.get(record.transferId) === record) this.activeIncomingTransfers.delete(record.transferId);
    this.events.progress(record.senderId, 0, null);
    this.deleteTemp(record, PeerLogText.abortTempFailed);
    if (notice !== undefined) this.events.error(notice);
  }

  /**
   * "done" of a transfer: over the channel, once every write of it has succeeded; over the
   * direct road, once the link has delivered its end as well. When the sender gave the SHA-256
   * of what it sent, the file is kept only if its bytes and their count agree.
   */
  async done(deviceKey: string, message: Record<string, unknown>): Promise<void> {
    const record = this.ownRecord(deviceKey, message.tempId);
    if (!record || record.ended) {
      // Refused at its "meta" or ended early: the sender need not wait for it. One cancelled
      // here is refused: it was not stored, and the sender must not offer it again.
      if (isTransferId(message.tempId) && !record && this.cancelledHere.has(message.tempId)) this.refuse(deviceKey, message.tempId, REFUSED_CANCELLED);
      else if (isTransferId(message.tempId) && !record) this.acknowledge(deviceKey, message.tempId);
      return;
    }
    if (record.finishing) return;
    record.finishing = true;
    const sha256 = typeof message.sha256 === 'string' ? message.sha256.toLowerCase() : undefined;
    this.recent.add(fileKey(this.folderOf(record), record.fileName, record.fileSize));
    if (record.direct) {
      record.direct.done = { sha256 };
      return this.finishDirect(record);
    }
    try {
      await record.lastWrite.catch(() => undefined);
      if (record.ended) return;
      if (sha256 !== undefined && this.direct) {
        const hashed = await this.hashOfReceived(record, this.direct);
        if (!intact(hashed, record.fileSize, sha256)) return this.refuseDamaged(record);
      }
      if (changedWhileSent(record, sha256)) return this.dropChanged(record);
      await this.finish(record);
    } catch (error) {
      console.error(PeerLogText.textPacketError(deviceKey), error);
    }
  }

  /** A direct transfer whose link has ended and whose "done" has come: kept when intact, else refused. */
  private async finishDirect(record: TransferRecord): Promise<void> {
    const { outcome, done } = record.direct ?? {};
    if (!outcome || !done || record.ended) return;
    const received = outcome.type === 'received' ? { sha256: outcome.sha256 ?? '', bytes: outcome.bytes } : undefined;
    if (!intact(received, record.fileSize, done.sha256)) return this.refuseDamaged(record);
    if (changedWhileSent(record, done.sha256)) return this.dropChanged(record);
    try {
      await this.finish(record);
    } catch (error) {
      console.error(PeerLogText.textPacketError(record.senderId), error);
    }
  }

  /** What the channel brought: nothing is on disk yet for an empty file or one that came in one frame. */
  private async hashOfReceived(record: TransferRecord, direct: DirectLinks): Promise<{ sha256: string; bytes: number } | undefined> {
    if (record.receivedBytes !== record.fileSize) return undefined;
    if (record.fileSize === 0) return { sha256: EMPTY_SHA256, bytes: 0 };
    if (record.whole) return { sha256: await sha256Hex(record.whole), bytes: record.whole.length };
    return direct.hash(`hash-in-${record.transferId}`, { tempId: record.transferId });
  }

  /**
   * Throws away a file whose bytes are not the version its entry names: it changed on the
   * sender while it was read. The sender's index finds the new version and offers it anew.
   */
  private dropChanged(record: TransferRecord): void {
    this.endTransfer(record, PeerLogText.changedWhileSent(record.fileName, record.senderId));
    this.acknowledge(record.senderId, record.transferId);
  }

  /**
   * Throws away a file that arrived damaged. A resumed one is asked for once more, whole (its
   * partial is gone with it); any other is given up.
   */
  private refuseDamaged(record: TransferRecord): void {
    if (record.offset > 0) {
      this.endTransfer(record, PeerLogText.hashMismatch(record.fileName, record.senderId));
      return this.refuse(record.senderId, record.transferId, REFUSED_RESEND_WHOLE);
    }
    const language = languageOf(this.storage);
    this.endTransfer(record, PeerLogText.hashMismatch(record.fileName, record.senderId), UserText.hashMismatch(record.fileName, this.book.nameOf(record.senderId))[language]);
    this.acknowledge(record.senderId, record.transferId);
  }

  /**
   * Moves the finished file into place: in place of the copy last exchanged under that name
   * while that copy is unchanged here (the host keeps the old one in ".versions"), else under a
   * free name. The name it was stored under is what the scanner must not send back. A final
   * write that fails leaves the record until the partner's connection is cleaned up, which
   * deletes the temporary file.
   */
  private async finish(record: TransferRecord): Promise<void> {
    const folder = this.folderOf(record);
    const save = (fileName: string, replace: FileStamp | undefined, exact: boolean) => this.host.saveFileChunk({
      tempId: record.transferId, deviceFolder: folder, fileName, chunk: record.whole ?? EMPTY, isFirst: record.whole !== undefined, isLast: true,
      ...(replace && { replace }), ...(exact && { exact }),
    });
    let fileName = record.fileName;
    let stored: string;
    if (record.entry && this.arrivals) {
      const placed = await this.placeByIndex(record, record.entry, this.arrivals, save);
      if (!placed) return this.keepOurs(record);
      ({ fileName, stored } = placed);
    } else {
      stored = await save(fileName, syncedVersionOf(this.storage, folder, record.fileName), false);
    }
    // Its bytes are on the disk now, in the folder: a later reading shows them.
    record.hold?.wrote(record.fileSize);
    record.hold?.landed(record.fileSize);
    record.hold?.release();
    const storedName = typeof stored === 'string' ? storedPath(fileName, stored) : fileName;
    this.recent.add(fileKey(folder, storedName, record.direct?.outcome?.bytes ?? record.receivedBytes));
    // The scanner records the new version when it first sees it.
    forgetSyncedVersion(this.storage, folder, storedName);
    if (record.ended) return;
    const bytes = record.direct?.outcome?.bytes ?? record.receivedBytes;
    this.events.progress(record.senderId, 100, null, { bytes, size: record.fileSize, road: record.direct ? 'direct' : 'channel' });
    this.events.fileReceived();
    this.tellEnd(record, 'done', storedName);
    this.activeIncomingTransfers.delete(record.transferId);
    this.acknowledge(record.senderId, record.transferId);
  }

  /**
   * Stores a file that carries its index entry where the index says, decided again when the
   * place changed meanwhile; undefined when this side holds the version or a newer one.
   */
  private async placeByIndex(record: TransferRecord, entry: IndexEntry, arrivals: Arrivals,
    save: (fileName: string, replace: FileStamp | undefined, exact: boolean) => Promise<string>): Promise<{ fileName: string; stored: string } | undefined> {
    for (let attempt = 0; ; attempt++) {
      const place = await arrivals.place(record.senderId, record.targetFolder, entry);
      if (!place || place.skip) return undefined;
      try {
        // The last attempt takes a free name rather than lose the file.
        const stored = await save(place.fileName, place.replace, attempt < PLACE_ATTEMPTS - 1);
        await arrivals.landed(record.senderId, record.targetFolder, entry, place, storedPath(place.fileName, stored));
        return { fileName: place.fileName, stored };
      } catch (error) {
        if (attempt >= PLACE_ATTEMPTS - 1 || !isPlaceTaken(error)) throw error;
      }
    }
  }

  /** The partner's file is not newer than the copy here: nothing is written, and the sender hears it went. */
  private async keepOurs(record: TransferRecord): Promise<void> {
    console.log(PeerLogText.keptNewerCopy(record.fileName, record.senderId));
    record.hold?.release();
    this.deleteTemp(record, PeerLogText.abortTempFailed);
    if (record.ended) return;
    this.events.progress(record.senderId, 100, null, { bytes: record.fileSize, size: record.fileSize, road: record.direct ? 'direct' : 'channel' });
    this.tellEnd(record, 'done', record.fileName);
    this.activeIncomingTransfers.delete(record.transferId);
    this.acknowledge(record.senderId, record.transferId);
  }

  /** Tells the sender that this side is through with its transfer `transferId`, so that it may send more. */
  private acknowledge(deviceKey: string, transferId: string): void {
    try {
      this.links.openChannel(deviceKey)?.send(receivedFrame(transferId));
    } catch (error) {
      console.error(PeerLogText.receivedSendFailed, error);
    }
  }

  /**
   * The sender's "pause": the record ends, its partial and record of blocks stay for the next
   * offer, and the card shows it paused. Only for a file that can be resumed, not yet finishing.
   */
  paused(deviceKey: string, transferId: unknown): void {
    const record = this.ownRecord(deviceKey, transferId);
    if (!record || record.finishing || !record.resumable) return;
    stop(record);
    this.activeIncomingTransfers.delete(record.transferId);
    this.pausedTransfers.set(record.transferId, record);
    void this.closeLink(record);
    const bytes = Math.round((record.fileSize * record.reportedPercent) / 100);
    this.events.progress(deviceKey, record.reportedPercent, 'receiving', { bytes, size: record.fileSize, paused: true, held: true });
  }

  /** The sender's "cancel" of a transfer in flight or paused: its partial is thrown away. */
  cancelled(deviceKey: string, transferId: unknown): void {
    const record = this.ownRecord(deviceKey, transferId) ?? this.pausedOf(deviceKey, transferId);
    if (record && !record.finishing) this.throwAway(record);
  }

  /**
   * A person's Pause, Resume or Cancel here of the partner's file arriving now (or paused). A
   * Pause and a Resume are asked of the sender, which carries them out and says so; a Cancel
   * is carried out here at once, and the sender told. False when there is nothing to do it to.
   */
  stopArrival(deviceKey: string, how: TransferStop): boolean {
    const arriving = [...this.activeIncomingTransfers.values()].find((record) => record.senderId === deviceKey && !record.finishing);
    const paused = [...this.pausedTransfers.values()].filter((record) => record.senderId === deviceKey);
    const channel = this.links.openChannel(deviceKey);
    try {
      if (how === 'pause' && arriving?.resumable) channel?.send(stopFrame(ChannelMessageType.pause, arriving.transferId));
      else if (how === 'resume' && paused.length > 0) for (const record of paused) channel?.send(goOnFrame(record.transferId));
      else if (how === 'cancel' && (arriving || paused.length > 0)) {
        for (const record of arriving ? [arriving, ...paused] : paused) {
          channel?.send(stopFrame(ChannelMessageType.cancel, record.transferId));
          this.throwAway(record);
        }
      } else return false;
    } catch (error) {
      console.error(PeerLogText.stopSendFailed, error);
    }
    return true;
  }

  /** Ends a cancelled transfer: nothing more is written, its partial and record are deleted, its end told as cancelled. */
  private throwAway(record: TransferRecord): void {
    const wasPaused = this.pausedTransfers.delete(record.transferId);
    if (!wasPaused) stop(record);
    this.activeIncomingTransfers.delete(record.transferId);
    this.cancelledHere.add(record.transferId);
    if (this.cancelledHere.size > REMEMBERED_CANCELS) this.cancelledHere.delete(this.cancelledHere.values().next().value!);
    console.warn(PeerLogText.cancelledByUser(record.fileName, record.senderId));
    this.tellEnd(record, 'cancelled');
    this.events.progress(record.senderId, 0, null);
    this.deleteTemp(record, PeerLogText.abortTempFailed);
  }

  private pausedOf(deviceKey: string, transferId: unknown): TransferRecord | undefined {
    const record = typeof transferId === 'string' ? this.pausedTransfers.get(transferId) : undefined;
    return record?.senderId === deviceKey ? record : undefined;
  }

  abort(deviceKey: string, transferId: unknown): void {
    const record = this.ownRecord(deviceKey, transferId);
    if (!record) return;
    stop(record);
    this.tellEnd(record, 'failed');
    console.warn(PeerLogText.abortedBySender(record.fileName));
    this.events.progress(deviceKey, 0, null);
    this.deleteTemp(record, PeerLogText.abortTempFailed);
    this.activeIncomingTransfers.delete(record.transferId);
  }

  /** The transfer named `transferId`, if the partner `deviceKey` opened it; nobody else may end it. */
  private ownRecord(deviceKey: string, transferId: unknown): TransferRecord | undefined {
    const record = typeof transferId === 'string' ? this.activeIncomingTransfers.get(transferId) : undefined;
    return record?.senderId === deviceKey ? record : undefined;
  }

  private tellEnd(record: TransferRecord, ending: TransferEnding, name?: string): void {
    reportEnd(this.events, receivedEnd(this.book, record, ending, this.now(), name));
  }

  private folderOf(record: TransferRecord): string {
    return record.targetFolder ?? this.book.folderOf(record.senderId);
  }
}
