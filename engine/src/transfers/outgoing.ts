// The sending side of a file transfer: one transfer per partner at a time, in call order; the
// content read piece by piece (through the host with a few reads ahead, or from a picked
// file's stream) and sent in frames of at most 32 KiB while the channel's queue stays under
// 8 MiB. Nothing holds a whole file.
import { missingOf } from './bundles';
import { abortFrame, bundleFrame, doneFrame, drawTransferId, isFileSize, metaFrame, stopFrame, type MetaMessage } from './channel-messages';
import type { DirectInvitation, DirectLinks, DirectPair } from './direct-road';
import { partThatWent, sendClock } from './endings';
import type { SpeedLimiter } from './rate-limit';
import { languageOf, maySendTo, settingsOf } from '../device-settings';
import type { HostCommands } from '../host/commands';
import { fileKey, inSubfolder, isPathFile, storedPath, type OutgoingFile, type PathFile, type PickedFile } from './files';
import type { PartnerBook, RecentMarks, TransferEvents } from './ports';
import { SubfolderGate } from './subfolders';
import { percentOf, percentSteps, type TransferRoad, type TransferStop } from './progress';
import {
  BUNDLE_ACK_WAIT_MS,
  BUNDLE_FILE_MAX_BYTES,
  BUNDLE_ENTRY_OVERHEAD,
  BUNDLE_MAX_BYTES,
  BUNDLE_MAX_FILES,
  BUNDLE_MAX_NAME_BYTES,
  BUNDLE_MIN_FILES,
  BUNDLES_AT_ONCE,
  ChannelMessageType,
  DIRECT_ANSWER_MS,
  ACK_WAIT_MS,
  FILES_IN_FLIGHT,
  MAX_FRAME_BYTES,
  OutgoingState,
  PeerLogText,
  READ_AHEAD,
  REFUSED_NO_SPACE,
  REFUSED_RESEND_WHOLE,
  RESUME_BLOCK_BYTES,
  SEND_BUFFER_LIMIT,
  SEND_BUFFER_POLL_MS,
  SHARED_GROUP_FOLDER,
  UserText,
} from '../protocol';
import { utf8Length } from '../utf8';
import type { DataChannelLike, Seams } from '../seams';
import { forgetUnfinished, holdUnfinished, isUnfinished, rememberUnfinished, unfinishedSends, type UnfinishedSend } from './unfinished';

/** Settles when `promise` does, fulfilled either way. */
const settled = (promise: Promise<unknown>): Promise<void> => promise.then(() => undefined, () => undefined);

/**
 * A file a person sent lands on the partner without its version: the partner's index takes it
 * in at its next scan and says so. Until then (at most this long) the index does not offer it.
 */
const INDEX_CATCH_UP_MS = 30_000;

const sendingKey = (deviceKey: string, targetFolder: string | undefined, name: string) => `${deviceKey}\u0000${targetFolder ?? ''}\u0000${name}`;

/** Thrown when the channel closes while the sender waits for its queue to drain. */
export const CHANNEL_CLOSED_TEXT = 'The data channel closed during the transfer';

/**
 * The content of a file on disk in pieces of at most 32 KiB, from offset 0 up to `size`,
 * with up to READ_AHEAD reads in flight. It stops at the first empty read (the file became
 * shorter); after a short read it goes on from where that read ended.
 *
 * Each piece is a view into one of a few reused buffers and stays valid only until the next
 * piece is asked for: a sender hands it to the channel, which copies it, before asking. Without
 * the reuse every piece would leave a 32 KiB buffer for the garbage collector, and the page
 * would grow by tens of MiB during a long transfer.
 */
export async function* readPath(host: HostCommands, path: string, size: number, from = 0): AsyncGenerator<Uint8Array> {
  let offset = from;
  let nextOffset = from;
  let reads: { length: number; buffer: Uint8Array; bytes: Promise<Uint8Array> }[] = [];
  const spare: Uint8Array[] = [];
  // A forgotten read may still be answered later into its buffer, so its buffer is not reused.
  const forget = () => {
    for (const read of reads) read.bytes.catch(() => undefined);
    reads = [];
  };
  try {
    while (offset < size) {
      while (reads.length < READ_AHEAD && nextOffset < size) {
        const length = Math.min(MAX_FRAME_BYTES, size - nextOffset);
        const buffer = spare.pop() ?? new Uint8Array(MAX_FRAME_BYTES);
        reads.push({ length, buffer, bytes: host.readFileChunk(path, nextOffset, length, buffer) });
        nextOffset += length;
      }
      const read = reads.shift()!;
      const bytes = await read.bytes;
      if (bytes.length === 0) return;
      offset += bytes.length;
      yield bytes;
      spare.push(read.buffer);
      if (bytes.length < read.length) {
        forget();
        nextOffset = offset;
      }
    }
  } finally {
    forget();
  }
}

/** A picked file's stream, each piece cut from its start into frames of at most 32 KiB. */
export async function* readPicked(file: PickedFile): AsyncGenerator<Uint8Array> {
  const reader = file.stream().getReader();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      for (let start = 0; start < value.length; start += MAX_FRAME_BYTES) yield value.subarray(start, start + MAX_FRAME_BYTES);
    }
  } finally {
    reader.releaseLock();
  }
}

export interface ChannelAccess {
  /** An open channel to the partner whose key is proven (connecting when needed). */
  connectToPeer(deviceKey: string): Promise<DataChannelLike>;
  /** The partner's current channel when it is open and proven. */
  openChannel(deviceKey: string): DataChannelLike | undefined;
  /** The connection's selected candidate pair when it allows the direct road. */
  pairOf?(deviceKey: string): Promise<DirectPair | undefined>;
  /** Whether the partner is online (its program runs), though its channel may be gone. */
  isOnline?(deviceKey: string): boolean;
  /** Forgets the partner's connection, which is dead: the next send makes a new one. */
  dropPeer?(deviceKey: string): void;
}

/** What the sending side works with. */
export interface OutgoingDeps {
  book: PartnerBook;
  events: TransferEvents;
  recent: RecentMarks;
  host: HostCommands;
  seams: Seams;
  channels: ChannelAccess;
  /** The host's direct link; without it every file takes the channel. */
  direct?: DirectLinks;
  /** Which partners take files in subfolders; without it none does. */
  subfolders?: SubfolderGate;
  /** The speed limit of the data channel; without it none. */
  limits?: SpeedLimiter;
}

/** The partner turned the transfer down; its text is what the user is told. */
class RefusedByPartner extends Error {}

/** A person paused or cancelled the transfer (here, or on the receiving side). */
class StoppedByPerson extends Error {
  constructor(readonly how: Stop) {
    super(how);
  }
}

/** What stops a transfer in flight. */
type Stop = Exclude<TransferStop, 'resume'>;

/** Nothing of the channel's queue went out for a long while: the connection is dead, whatever it says. */
class ChannelStalled extends Error {}
const CHANNEL_STALLED_TEXT = 'The data channel took nothing for a long while';
/** How long a full queue may stay full before the channel counts as dead. */
const STALL_MS = 20000;

/** A transfer that went out under a `transferId`, remembered a while so that a late refusal is still reported. */
interface SentTransfer {
  deviceKey: string;
  /** The partner refused it: the text to tell the user. */
  refusal?: string;
  /** Its sending ended (done or failed); a refusal now is reported on its own. */
  ended: boolean;
  /** The file's path, for a file sent from one: the partner's word on it is told by path, once. */
  path?: string;
  told?: boolean;
  /** How far its bytes went, for a pause. */
  bytes?: number;
  /** A person paused or cancelled it: it stops at its next step. */
  stop?: Stop;
}

/** The transfer streaming now to a partner, which a person may pause or cancel. */
interface Streaming {
  transferId: string;
  sent: SentTransfer;
  /** Only a file that may be resumed can be paused. */
  resumable: boolean;
}

/** How a file is sent again: `resumed` from the partner's list (its copy is kept already), `whole` without an offer to resume. */
interface SendOptions {
  resumed?: boolean;
  whole?: boolean;
}

/** A transfer paused while its partner was back already is offered again this much later. */
const PAUSE_RETRY_MS = 200;
/** ... and this much later when the partner is online but its channel is gone (it may be starting again). */
const OFFLINE_RETRY_MS = 3000;

/** Transfers remembered for late refusals: more than any partner keeps open at once. */
const REMEMBERED_TRANSFERS = 32;

/** A partner's run of small files while it waits for its turn. */
interface Run {
  files: PathFile[];
  /** Each file's position in `files`, by path. */
  positions: Map<string, number>;
  bytes: number;
  /** What the run's names take in its "bundle" frame. */
  nameBytes: number;
  done: Promise<void>;
  /**
   * When the partner's next run may offer its bundle: once this run's link carries its files,
   * the receiver takes two bundles at once and the run before it is done; else when it is done.
   */
  opened: Promise<void>;
}

/** A file whose "done" went out and that the partner has not acknowledged yet. */
interface InFlight {
  transferId: string;
  /** The channel it went over: when that channel is no longer the partner's, nothing will acknowledge it. */
  channel: DataChannelLike;
}

export class OutgoingTransfers {
  private readonly sent = new Map<string, SentTransfer>();
  /** The last transfer queued for each partner; the next one starts when it has ended. */
  private readonly tails = new Map<string, Promise<void>>();
  /** State of each partner's current transfer, for diagnostics. */
  readonly states = new Map<string, string>();
  /** Senders waiting for the receiver's "direct" answer, by `transferId`. */
  private readonly answers = new Map<string, (invitation: DirectInvitation | undefined) => void>();
  /**
   * Channels whose receiver left an offer of the road unanswered: it does not know the road,
   * and is not offered it again while the channel lasts (each offer would cost the wait).
   */
  private readonly silent = new WeakSet<DataChannelLike>();
  /** Channels whose receiver left a bundle unanswered (an older program): their small files go one by one. */
  private readonly bundlesUnknown = new WeakSet<DataChannelLike>();
  /** Files sent to each partner and not acknowledged yet, oldest first. */
  private readonly inFlight = new Map<string, InFlight[]>();
  /** Wakes the transfer of a partner that waits for an acknowledgement. */
  private readonly wakers = new Map<string, () => void>();
  /** Each partner's run of small files that waits for its turn and still takes more. */
  private readonly gathering = new Map<string, Run>();
  /** Each partner's last run queued. */
  private readonly lastRuns = new Map<string, Run>();
  /** Senders waiting for the receiver's "resume" answer, by `transferId`. */
  private readonly resumeAnswers = new Map<string, (offset: number | undefined) => void>();
  /** Channels whose receiver left an offer to resume unanswered: it does not know resuming. */
  private readonly resumeUnknown = new WeakSet<DataChannelLike>();
  /** Files queued or on their way, by partner, folder and relative path, with how many of each. */
  private readonly sendingNames = new Map<string, number>();
  /** When each file sent without an index entry (a person's send) ended, by the same key. */
  private readonly sentWithoutEntry = new Map<string, number>();
  /** Large files queued or on their way, by partner, path and size: the same one is sent once. */
  private readonly queued = new Map<string, Promise<void>>();
  /** Each partner's transfer streaming now. */
  private readonly streaming = new Map<string, Streaming>();
  /** Bundles sent, waiting for the receiver's word on what it did not store. */
  private readonly bundleWords = new Map<string, { deviceKey: string; count: number; take(missing: number[]): void; together?: boolean }>();

  private readonly book: PartnerBook;
  private readonly events: TransferEvents;
  private readonly recent: RecentMarks;
  private readonly host: HostCommands;
  private readonly seams: Seams;
  private readonly channels: ChannelAccess;
  private readonly direct?: DirectLinks;
  private readonly subfolders: SubfolderGate;
  private readonly limits?: SpeedLimiter;

  constructor(deps: OutgoingDeps) {
    ({ book: this.book, events: this.events, recent: this.recent, host: this.host, seams: this.seams, channels: this.channels, direct: this.direct, limits: this.limits } = deps);
    this.subfolders = deps.subfolders ?? new SubfolderGate();
  }

  /** Rejects only for a partner set to "receive_only"; every other failure is reported, not thrown. */
  sendFile(deviceKey: string, file: OutgoingFile, targetFolder?: string, options: SendOptions = {}): Promise<void> {
    if (!isPathFile(file) || file.size < RESUME_BLOCK_BYTES) return this.queueFile(deviceKey, file, targetFolder, options);
    const key = `${deviceKey}\n${file.path}\n${file.size}`;
    const same = this.queued.get(key);
    if (same) return same;
    const queued = this.queueFile(deviceKey, file, targetFolder, options).finally(() => this.queued.delete(key));
    this.queued.set(key, queued);
    return queued;
  }

  /**
   * Offers the partner, back now, the files it has not confirmed: each goes on from what the
   * partner holds of it. A file gone from the disk meanwhile leaves the list.
   */
  async partnerBack(deviceKey: string): Promise<void> {
    let shown = false;
    for (const send of unfinishedSends(this.seams.storage, deviceKey)) {
      // A file a person paused waits for Resume; the card shows the first of them.
      if (send.held) {
        if (!shown) this.showHeld(deviceKey, send.bytes ?? 0, send.size);
        shown = true;
        continue;
      }
      let size: unknown;
      try {
        size = (await this.host.getFileStamp(send.path))?.size;
      } catch {
        size = undefined;
      }
      if (!isFileSize(size)) {
        console.warn(PeerLogText.unfinishedGone(send.path));
        forgetUnfinished(this.seams.storage, deviceKey, send.path);
        continue;
      }
      // An entry of another size names another version: the index offers the file anew.
      const entry = send.entry?.size === size ? send.entry : undefined;
      const file: PathFile = { name: send.name, size, path: send.path, inPartnerFolder: true, ...(entry && { entry }) };
      this.sendFile(deviceKey, file, send.targetFolder, { resumed: true }).catch((error) => console.error(PeerLogText.sendFailed, error));
    }
  }

  private async queueFile(deviceKey: string, file: OutgoingFile, targetFolder: string | undefined, options: SendOptions): Promise<void> {
    let allowed = true;
    try {
      allowed = maySendTo(settingsOf(this.seams.storage, deviceKey));
    } catch (error) {
      console.error(PeerLogText.syncModeSendError(deviceKey), error);
    }
    if (!allowed) throw new Error(UserText.receiveOnlyRefusal[languageOf(this.seams.storage)]);

    if (!this.tails.has(deviceKey)) this.states.set(deviceKey, OutgoingState.waiting);
    const transfer = this.bundleable(file, targetFolder)
      ? this.joinRun(deviceKey, file)
      : this.enqueue(deviceKey, () => this.transfer(deviceKey, file, targetFolder, options));
    const name = sendingKey(deviceKey, targetFolder, file.name);
    this.sendingNames.set(name, (this.sendingNames.get(name) ?? 0) + 1);
    try {
      await transfer;
    } finally {
      const left = (this.sendingNames.get(name) ?? 1) - 1;
      if (left > 0) this.sendingNames.set(name, left);
      else this.sendingNames.delete(name);
      if (!(isPathFile(file) && file.entry)) this.sentWithoutEntry.set(name, this.seams.timers.now());
      if (this.tails.get(deviceKey) === transfer) {
        this.tails.delete(deviceKey);
        this.states.delete(deviceKey);
      }
    }
  }

  /**
   * Whether a file of that relative path is queued or on its way to the partner (in the shared
   * group with `targetFolder`), or on its list of files to send again (a paused one included).
   */
  isSending(deviceKey: string, targetFolder: string | undefined, name: string): boolean {
    const key = sendingKey(deviceKey, targetFolder, name);
    const sent = this.sentWithoutEntry.get(key);
    if (sent !== undefined && this.seams.timers.now() - sent >= INDEX_CATCH_UP_MS) this.sentWithoutEntry.delete(key);
    return this.sendingNames.has(key) || this.sentWithoutEntry.has(key)
      || isUnfinished(this.seams.storage, deviceKey, name, targetFolder);
  }

  /** Runs `run` after the partner's previous transfer, whatever became of it (even a callback that threw). */
  private enqueue(deviceKey: string, run: () => Promise<void>): Promise<void> {
    const transfer = (this.tails.get(deviceKey) ?? Promise.resolve()).then(run, run);
    this.tails.set(deviceKey, transfer);
    return transfer;
  }

  /** A small file of the partner's own folder, which may go with others in one direct link. */
  private bundleable(file: OutgoingFile, targetFolder?: string): file is PathFile {
    return this.direct !== undefined && isPathFile(file) && file.inPartnerFolder === true && targetFolder === undefined
      && file.size < this.direct.minBytes && file.size <= BUNDLE_FILE_MAX_BYTES;
  }

  /**
   * Adds the file to the partner's run of small files that waits for its turn, or starts a new
   * run; a run takes every file added before its turn comes (the scanner adds a whole listing's
   * worth at once). Resolves when the run is over.
   */
  private joinRun(deviceKey: string, file: PathFile): Promise<void> {
    let run = this.gathering.get(deviceKey);
    // A file changed again before its run went out is sent once, as it is now.
    const same = run?.positions.get(file.path);
    if (run && same !== undefined) {
      run.bytes += file.size - run.files[same].size;
      run.files[same] = file;
      return run.done;
    }
    // A file in subfolders takes its name and its whole path in the frame.
    const nameBytes = utf8Length(file.name) * (inSubfolder(file.name) ? 2 : 1) + BUNDLE_ENTRY_OVERHEAD;
    if (!run || run.files.length >= BUNDLE_MAX_FILES || run.bytes + file.size > BUNDLE_MAX_BYTES || run.nameBytes + nameBytes > BUNDLE_MAX_NAME_BYTES) {
      this.gathering.set(deviceKey, (run = this.queueRun(deviceKey)));
    }
    run.positions.set(file.path, run.files.length);
    run.files.push(file);
    run.bytes += file.size;
    run.nameBytes += nameBytes;
    return run.done;
  }

  /**
   * A new run of the partner's small files, queued. Its turn comes when the partner's previous
   * transfer has ended, or, when that is a run, as soon as that run has opened (its link carries
   * files, and the receiver takes the next bundle meanwhile): then two links stream at once,
   * and neither waits for the page of the other side between them. A run whose files the run
   * before it also holds waits for that run to end, so that each file's last version lands
   * last. Whatever a run does not deliver goes one by one after everything queued before it.
   */
  private queueRun(deviceKey: string): Run {
    const before = this.tails.get(deviceKey) ?? Promise.resolve();
    const previous = this.lastRuns.get(deviceKey);
    const overlaps = previous !== undefined && previous.done === before;
    let linked = () => undefined as void;
    const link = new Promise<void>((resolve) => (linked = resolve));
    const run: Run = { files: [], positions: new Map(), bytes: 0, nameBytes: 0, done: Promise.resolve(), opened: Promise.resolve() };
    const turn = async () => {
      if (this.gathering.get(deviceKey) === run) this.gathering.delete(deviceKey);
      if (overlaps && run.files.some((file) => previous.positions.has(file.path))) await settled(before);
      await this.transferRun(deviceKey, run.files, linked, before);
    };
    run.done = (overlaps ? previous.opened : before).then(turn, turn);
    run.opened = Promise.race([Promise.all([link, settled(before)]).then(() => undefined), settled(run.done)]);
    this.tails.set(deviceKey, run.done);
    this.lastRuns.set(deviceKey, run);
    void settled(run.done).then(() => {
      if (this.lastRuns.get(deviceKey) === run) this.lastRuns.delete(deviceKey);
    });
    return run;
  }

  /**
   * A run of small files: together over one direct link where it can (`linked` once the link
   * carries them beside another), and what that did not deliver one by one, once `before` has ended.
   */
  private async transferRun(deviceKey: string, files: PathFile[], linked: () => void, before: Promise<void>): Promise<void> {
    let rest = files;
    try {
      if (files.length >= BUNDLE_MIN_FILES) rest = await this.sendBundle(deviceKey, files, linked);
    } catch (error) {
      console.warn(PeerLogText.directFailed(`${files.length} files`, String(error)));
    } finally {
      await settled(before);
    }
    for (const file of rest) await this.transfer(deviceKey, file);
  }

  /**
   * The files over one direct link, when the receiver takes them together: those it did not
   * store come back, to go one by one (all of them when the link could not be used).
   */
  private async sendBundle(deviceKey: string, files: PathFile[], linked: () => void): Promise<PathFile[]> {
    this.states.set(deviceKey, OutgoingState.connecting);
    const channel = await this.channels.connectToPeer(deviceKey);
    // Files in subfolders for a partner that does not take them are left out one by one.
    if (!files.every((file) => this.subfolders.allows(channel, deviceKey, file.name))) return files;
    const pair = this.bundlesUnknown.has(channel) ? undefined : await this.channels.pairOf?.(deviceKey);
    if (!pair) return files;
    const direct = this.direct!;
    const ended = sendClock(this.events, this.book, () => this.seams.timers.now(), deviceKey, files[0].name, 0);
    const bundleId = drawTransferId(this.seams.random);
    const sent = this.remember(deviceKey, bundleId);
    const folder = this.book.folderOf(deviceKey);
    for (const file of files) this.recent.add(fileKey(folder, file.name, file.size));
    const total = files.reduce((sum, file) => sum + file.size, 0);
    // The receiver's word may come before this host reports the link's end.
    let word: number[] | undefined;
    let heard = () => undefined as void;
    const bundle = { deviceKey, count: files.length, take: (missing: number[]) => { word = missing; heard(); }, together: false };
    this.bundleWords.set(bundleId, bundle);
    try {
      this.states.set(deviceKey, OutgoingState.streaming);
      channel.send(bundleFrame(bundleId, files));
      const invitation = await this.answerTo(bundleId, channel, this.bundlesUnknown);
      if (!invitation) return files;
      const linkId = `out-${bundleId}`;
      const outcome = direct.outcome(linkId, percentSteps(total, (percent, bytes) => {
        this.events.progress(deviceKey, percent, 'sending', { bytes, size: total, road: 'direct', run: true });
      }, -1));
      try {
        await direct.host.sendBundle({ id: linkId, address: pair.remote, ...invitation, files: files.map((file) => ({ filePath: file.path, size: file.size })) });
      } catch (error) {
        direct.forget(linkId);
        console.warn(PeerLogText.directFailed(`${files.length} files`, String(error)));
        return files;
      }
      if (bundle.together) linked();
      const event = await outcome;
      if (event.type === 'failed' && !event.connected) return files;
      if (word === undefined) {
        await new Promise<void>((resolve) => {
          const timer = this.seams.timers.setTimeout(resolve, BUNDLE_ACK_WAIT_MS);
          heard = () => {
            this.seams.timers.clearTimeout(timer);
            resolve();
          };
        });
      }
      // Without the receiver's word, a link that ended cleanly delivered everything.
      const missing = word ?? (event.type === 'sent' ? [] : files.map((_, index) => index));
      // The files it did not store go one by one, each with its own end.
      const went = partThatWent(files, missing);
      if (went.files > 0) ended('done', 'direct', { name: files[went.first].name, files: went.files, size: went.size });
      console.log(PeerLogText.bundleSent(files.length, deviceKey, missing.length));
      this.events.progress(deviceKey, 100, null, { bytes: total, size: total, road: 'direct' });
      return missing.map((index) => files[index]);
    } finally {
      sent.ended = true;
      this.bundleWords.delete(bundleId);
    }
  }

  /**
   * The receiver's "direct" answer to `transferId`: its listener, or undefined (declined, or
   * unanswered in time, when the channel joins `unanswered`).
   */
  private answerTo(transferId: string, channel: DataChannelLike, unanswered: WeakSet<DataChannelLike>): Promise<DirectInvitation | undefined> {
    return this.answerIn(this.answers, transferId, channel, unanswered);
  }

  /**
   * The receiver's answer to `transferId`, taken from `answers`: undefined when none comes in
   * time, and the channel then joins `unanswered` (its receiver does not know the question).
   */
  private answerIn<T>(answers: Map<string, (answer: T | undefined) => void>, transferId: string, channel: DataChannelLike, unanswered: WeakSet<DataChannelLike>): Promise<T | undefined> {
    return new Promise<T | undefined>((settle) => {
      const timer = this.seams.timers.setTimeout(() => {
        unanswered.add(channel);
        answers.get(transferId)?.(undefined);
      }, DIRECT_ANSWER_MS);
      answers.set(transferId, (answer) => {
        this.seams.timers.clearTimeout(timer);
        answers.delete(transferId);
        settle(answer);
      });
    });
  }

  private async transfer(deviceKey: string, file: OutgoingFile, targetFolder?: string, options: SendOptions = {}): Promise<void> {
    console.log(PeerLogText.preparingSend(file.name, deviceKey));
    const shared = targetFolder === SHARED_GROUP_FOLDER;
    const folder = shared ? SHARED_GROUP_FOLDER : this.book.folderOf(deviceKey);
    const name = isPathFile(file) && !options.resumed && !(file.inPartnerFolder && !shared) ? await this.keepLocalCopy(deviceKey, file, folder) : file.name;
    let transferId: string | undefined;
    let transfer: SentTransfer | undefined;
    const ended = sendClock(this.events, this.book, () => this.seams.timers.now(), deviceKey, name, file.size);
    let road: TransferRoad = 'channel';
    let resumable = false;
    let channel: DataChannelLike | undefined;
    try {
      this.events.progress(deviceKey, 0, 'sending', { bytes: 0, size: file.size });
      this.states.set(deviceKey, OutgoingState.connecting);
      channel = await this.channels.connectToPeer(deviceKey);
      if (!this.subfolders.allows(channel, deviceKey, name)) return this.events.progress(deviceKey, 0, null);
      await this.roomForAnotherFile(deviceKey, channel);
      transferId = drawTransferId(this.seams.random);
      transfer = this.remember(deviceKey, transferId);
      if (isPathFile(file)) transfer.path = file.path;
      this.recent.add(fileKey(folder, name, file.size));
      this.states.set(deviceKey, OutgoingState.streaming);
      const streaming: Streaming = { transferId, sent: transfer, resumable: false };
      this.streaming.set(deviceKey, streaming);
      const modified = await this.resumableStamp(deviceKey, file, name, targetFolder);
      resumable = streaming.resumable = modified !== undefined;
      const resume = resumable && !options.whole && !this.resumeUnknown.has(channel);
      const meta: MetaMessage = {
        transferId, name, size: file.size, mime: isPathFile(file) ? '' : file.type, targetFolder: shared ? SHARED_GROUP_FOLDER : undefined, modified, resume,
        ...(isPathFile(file) && file.entry && { entry: file.entry }),
      };
      const pair = isPathFile(file) && this.direct && file.size >= this.direct.minBytes && !this.silent.has(channel) ? await this.channels.pairOf?.(deviceKey) : undefined;
      // Stopped before its offer went out: its answers would only be waited for.
      if (transfer.stop) throw new StoppedByPerson(transfer.stop);
      channel.send(metaFrame({ ...meta, direct: pair !== undefined }));
      let offset = resume ? await this.resumeOffset(deviceKey, channel, transferId, file.size) : 0;
      let sha256 = pair ? await this.sendDirect(deviceKey, channel, transferId, transfer, pair, file as PathFile, offset) : undefined;
      road = sha256 === undefined ? 'channel' : 'direct';
      if (transfer.stop) throw new StoppedByPerson(transfer.stop);
      if (sha256 === undefined) {
        // The channel carries the file; a second "meta" tells the receiver to drop whatever
        // the link delivered, or, resuming, to keep what it verified of it.
        if (pair) {
          channel.send(metaFrame(meta));
          offset = resume ? await this.resumeOffset(deviceKey, channel, transferId, file.size) : 0;
        }
        await this.sendOverChannel(deviceKey, channel, transfer, file, offset);
        sha256 = await this.hashOf(transferId, file);
      }
      // A refusal may have come while the last read was awaited.
      if (transfer.refusal !== undefined) throw new RefusedByPartner(transfer.refusal);
      channel.send(doneFrame(transferId, sha256));
      this.inFlightTo(deviceKey).push({ transferId, channel });
      this.events.progress(deviceKey, 100, null, { bytes: file.size, size: file.size, road });
      ended('done', road);
      console.log(PeerLogText.fileSent(file.name));
    } catch (error) {
      if (error instanceof StoppedByPerson) return this.stopped(deviceKey, file, transferId!, transfer!, error.how, () => ended('cancelled', road));
      // A partner that went away gets the file when it is back, from where it stopped.
      const paused = resumable && isPathFile(file) && (channel?.readyState !== 'open' || error instanceof ChannelStalled);
      ended(error instanceof RefusedByPartner ? 'refused' : paused || !this.channels.openChannel(deviceKey) ? 'interrupted' : 'failed', road);
      if (error instanceof ChannelStalled) this.channels.dropPeer?.(deviceKey);
      if (paused) this.pause(deviceKey, file as PathFile, transfer);
      else {
        if (isPathFile(file)) forgetUnfinished(this.seams.storage, deviceKey, file.path);
        this.fail(deviceKey, transferId, error);
      }
    } finally {
      if (transfer) transfer.ended = true;
      if (this.streaming.get(deviceKey)?.sent === transfer) this.streaming.delete(deviceKey);
      this.states.set(deviceKey, OutgoingState.ended);
    }
  }

  /**
   * A person's Pause or Cancel of the file streaming now to the partner (a Cancel, with none
   * streaming, of the files held for it); a Resume lets the held files go on. False when there
   * is nothing to do it to: a pause needs a file that can be resumed, and a run of small files
   * cannot be stopped.
   */
  stopSend(deviceKey: string, how: TransferStop): boolean {
    if (how === 'resume') return this.resumeHeld(deviceKey, () => true);
    const streaming = this.stoppable(deviceKey, how);
    if (streaming) {
      this.halt(streaming, how);
      return true;
    }
    return how === 'cancel' && this.cancelHeld(deviceKey, () => true);
  }

  /** The receiver's "pause" or "cancel" of the transfer `transferId`; of anyone else's, or of one that is over, ignored. */
  stopAsked(deviceKey: string, transferId: unknown, how: Stop): void {
    const streaming = this.stoppable(deviceKey, how);
    if (streaming && streaming.transferId === transferId) return this.halt(streaming, how);
    if (how === 'cancel' && typeof transferId === 'string') this.cancelHeld(deviceKey, (send) => send.transferId === transferId);
  }

  /** The partner's transfer streaming now when `how` may stop it: not stopped yet, and for a pause one that can be resumed. */
  private stoppable(deviceKey: string, how: Stop): Streaming | undefined {
    const streaming = this.streaming.get(deviceKey);
    return streaming && !streaming.sent.stop && (how === 'cancel' || streaming.resumable) ? streaming : undefined;
  }

  /** Stops the transfer at its next step: any answer it waits for comes now, its link ends. */
  private halt(streaming: Streaming, how: Stop): void {
    const { transferId, sent } = streaming;
    sent.stop = how;
    this.answers.get(transferId)?.(undefined);
    this.resumeAnswers.get(transferId)?.(0);
    this.direct?.end(`out-${transferId}`).catch((error) => console.error(PeerLogText.directUnavailable, error));
  }

  /**
   * A transfer a person stopped: the partner is told (with an "abort" after, for a partner that
   * does not know these words); a paused file is held for Resume, a cancelled one forgotten,
   * its end reported as cancelled.
   */
  private stopped(deviceKey: string, file: OutgoingFile, transferId: string, sent: SentTransfer, how: Stop, cancelled: () => void): void {
    this.tell(deviceKey, how, transferId);
    const bytes = sent.bytes ?? 0;
    if (how === 'pause' && isPathFile(file) && holdUnfinished(this.seams.storage, deviceKey, file.path, { transferId, bytes })) {
      console.warn(PeerLogText.pausedByUser(file.name, deviceKey));
      return this.showHeld(deviceKey, bytes, file.size);
    }
    if (isPathFile(file)) forgetUnfinished(this.seams.storage, deviceKey, file.path);
    console.warn(PeerLogText.cancelledByUser(file.name, deviceKey));
    cancelled();
    this.events.progress(deviceKey, 0, null);
  }

  /** Sends the partner "pause" or "cancel" of `transferId`, and an "abort" for a partner that knows neither. */
  private tell(deviceKey: string, how: Stop, transferId: string): void {
    const channel = this.channels.openChannel(deviceKey);
    try {
      channel?.send(stopFrame(how === 'pause' ? ChannelMessageType.pause : ChannelMessageType.cancel, transferId));
      channel?.send(abortFrame(transferId));
    } catch (error) {
      console.error(PeerLogText.stopSendFailed, error);
    }
  }

  /** The card shows a held file paused, at the bytes it had when it was paused. */
  private showHeld(deviceKey: string, bytes: number, size: number): void {
    this.events.progress(deviceKey, percentOf(bytes, size), 'sending', { bytes, size, paused: true, held: true });
  }

  /** Lets the partner's held files that `which` picks go on; whether there was one. */
  private resumeHeld(deviceKey: string, which: (send: UnfinishedSend) => boolean): boolean {
    const held = unfinishedSends(this.seams.storage, deviceKey).filter((send) => send.held && which(send));
    for (const send of held) holdUnfinished(this.seams.storage, deviceKey, send.path);
    if (held.length > 0) void this.partnerBack(deviceKey).catch((error) => console.error(PeerLogText.sendFailed, error));
    return held.length > 0;
  }

  /** Forgets the partner's held files that `which` picks, tells the partner, and reports each as cancelled; whether there was one. */
  private cancelHeld(deviceKey: string, which: (send: UnfinishedSend) => boolean): boolean {
    const held = unfinishedSends(this.seams.storage, deviceKey).filter((send) => send.held && which(send));
    for (const send of held) {
      forgetUnfinished(this.seams.storage, deviceKey, send.path);
      if (send.transferId !== undefined) this.tell(deviceKey, 'cancel', send.transferId);
      console.warn(PeerLogText.cancelledByUser(send.name, deviceKey));
      sendClock(this.events, this.book, () => this.seams.timers.now(), deviceKey, send.name, send.size)('cancelled', 'channel');
    }
    if (held.length > 0) this.events.progress(deviceKey, 0, null);
    return held.length > 0;
  }

  /**
   * The file's last-write time when it may be resumed (a file on disk of a block or more, whose
   * stamp still has the size sent); it then joins the partner's list of files to send again.
   */
  private async resumableStamp(deviceKey: string, file: OutgoingFile, name: string, targetFolder?: string): Promise<number | undefined> {
    if (!isPathFile(file) || file.size < RESUME_BLOCK_BYTES) return undefined;
    let stamp;
    try {
      stamp = await this.host.getFileStamp(file.path);
    } catch {
      return undefined;
    }
    if (stamp?.size !== file.size || !isFileSize(stamp.modified)) return undefined;
    rememberUnfinished(this.seams.storage, deviceKey, {
      path: file.path, name, size: file.size, ...(targetFolder !== undefined && { targetFolder }), ...(file.entry && { entry: file.entry }),
    });
    return stamp.modified;
  }

  /** The receiver's "resume" answer to `transferId`: the bytes to go on from; 0 when unanswered in time. */
  private async resumeOffset(deviceKey: string, channel: DataChannelLike, transferId: string, size: number): Promise<number> {
    const offset = await this.answerIn(this.resumeAnswers, transferId, channel, this.resumeUnknown);
    if (offset === undefined || offset <= 0 || offset > size) return 0;
    this.events.progress(deviceKey, percentOf(offset, size), 'sending', { bytes: offset, size, resumedFrom: offset });
    return offset;
  }

  /** The receiver's "resume" frame: what it holds of the transfer `transferId`. */
  resumed(deviceKey: string, transferId: unknown, message: Record<string, unknown>): void {
    const sent = typeof transferId === 'string' ? this.sent.get(transferId) : undefined;
    const take = typeof transferId === 'string' ? this.resumeAnswers.get(transferId) : undefined;
    // Unasked, and without an offset: the receiver's Resume of a file held for it.
    if (!take && message.offset === undefined) return void this.resumeHeld(deviceKey, (send) => send.transferId === transferId);
    if (sent?.deviceKey !== deviceKey || !take) return;
    take(isFileSize(message.offset) ? message.offset : 0);
  }

  /** The partner went away during the file: the card says that it goes on when the partner is back. */
  private pause(deviceKey: string, file: PathFile, transfer: SentTransfer | undefined): void {
    console.warn(PeerLogText.pausedUntilBack(file.name, deviceKey));
    const bytes = transfer?.bytes ?? 0;
    this.events.progress(deviceKey, percentOf(bytes, file.size), 'sending', { bytes, size: file.size, paused: true });
    // Already back (on a new channel, or online again): the file goes on once this transfer has
    // left the queue. Otherwise its presence brings it back.
    if (this.channels.openChannel(deviceKey)) this.seams.timers.setTimeout(() => void this.partnerBack(deviceKey), PAUSE_RETRY_MS);
    else if (this.channels.isOnline?.(deviceKey)) this.seams.timers.setTimeout(() => void this.partnerBack(deviceKey), OFFLINE_RETRY_MS);
  }

  private async sendOverChannel(deviceKey: string, channel: DataChannelLike, transfer: SentTransfer, file: OutgoingFile, from = 0): Promise<void> {
    const pieces = isPathFile(file) ? readPath(this.host, file.path, file.size, from) : readPicked(file);
    let sent = from;
    const progress = percentSteps(file.size, (percent, bytes) => this.events.progress(deviceKey, percent, 'sending', { bytes, size: file.size }), percentOf(from, file.size));
    for await (const frame of pieces) {
      await this.roomIn(channel);
      if (transfer.refusal !== undefined) throw new RefusedByPartner(transfer.refusal);
      if (transfer.stop) throw new StoppedByPerson(transfer.stop);
      await this.limits?.pace(deviceKey, frame.length);
      channel.send(frame);
      sent += frame.length;
      transfer.bytes = sent;
      progress(sent);
    }
  }

  /**
   * The file over the direct link, when the receiver answers with its listener in time and the
   * link carries every byte: the SHA-256 of what it sent. Undefined when the channel must carry
   * the file instead.
   */
  private async sendDirect(deviceKey: string, channel: DataChannelLike, transferId: string, transfer: SentTransfer, pair: DirectPair, file: PathFile, offset = 0): Promise<string | undefined> {
    const direct = this.direct!;
    const invitation = await this.answerTo(transferId, channel, this.silent);
    if (!invitation || transfer.refusal !== undefined) return undefined;
    // Apart from the receiving links of this host, which take the partners' identifiers.
    const linkId = `out-${transferId}`;
    const outcome = direct.outcome(linkId, percentSteps(file.size, (percent, bytes) => {
      transfer.bytes = bytes;
      this.events.progress(deviceKey, percent, 'sending', { bytes, size: file.size, road: 'direct' });
    }, percentOf(offset, file.size)));
    try {
      await direct.host.send({ id: linkId, address: pair.remote, ...invitation, filePath: file.path, size: file.size, ...(offset > 0 && { offset }) });
    } catch (error) {
      direct.forget(linkId);
      console.warn(PeerLogText.directFailed(file.name, String(error)));
      return undefined;
    }
    const event = await outcome;
    if (event.type === 'sent' && event.sha256 && event.bytes === file.size) {
      console.log(PeerLogText.fileSentDirect(file.name));
      return event.sha256;
    }
    console.warn(PeerLogText.directFailed(file.name, event.error ?? event.type));
    return undefined;
  }

  /** The receiver's "direct" answer to the transfer `transferId`: its listener, or none. */
  answered(deviceKey: string, transferId: unknown, message: Record<string, unknown>): void {
    const sent = typeof transferId === 'string' ? this.sent.get(transferId) : undefined;
    const take = typeof transferId === 'string' ? this.answers.get(transferId) : undefined;
    if (!sent || sent.deviceKey !== deviceKey || !take) return;
    const { port, fingerprint, token, bundles } = message;
    const usable = typeof port === 'number' && Number.isInteger(port) && port > 0 && port < 65536 && typeof fingerprint === 'string' && typeof token === 'string';
    const bundle = this.bundleWords.get(transferId as string);
    if (bundle && typeof bundles === 'number' && bundles >= BUNDLES_AT_ONCE) bundle.together = true;
    take(usable ? { port, fingerprint, token } : undefined);
  }

  /** The SHA-256 of a file on disk as it is now, when its length is still the one sent. */
  private async hashOf(transferId: string, file: OutgoingFile): Promise<string | undefined> {
    if (!this.direct || !isPathFile(file)) return undefined;
    const hashed = await this.direct.hash(`hash-out-${transferId}`, { filePath: file.path });
    return hashed && hashed.bytes === file.size ? hashed.sha256 : undefined;
  }

  /**
   * The partner refused the transfer `transferId` (a "refuse" frame). One still streaming stops at
   * its next frame and fails with the reason; one already sent is reported as failed now.
   * Refusals of transfers this side did not send to that partner, and unknown reasons, are ignored.
   */
  refused(deviceKey: string, transferId: string, reason: string): void {
    const sent = this.sent.get(transferId);
    console.warn(PeerLogText.refusedByPartner(deviceKey, reason));
    if (sent?.deviceKey === deviceKey) this.answers.get(transferId)?.(undefined);
    if (sent?.deviceKey === deviceKey) this.resumeAnswers.get(transferId)?.(0);
    if (sent?.deviceKey === deviceKey && sent.path !== undefined && reason === REFUSED_RESEND_WHOLE) {
      this.release(deviceKey, transferId);
      return this.resendWhole(deviceKey, sent.path);
    }
    if (sent?.deviceKey === deviceKey && sent.path !== undefined) forgetUnfinished(this.seams.storage, deviceKey, sent.path);
    if (sent?.deviceKey === deviceKey && sent.ended) this.tellDelivery(deviceKey, sent, false);
    this.release(deviceKey, transferId);
    if (!sent || sent.deviceKey !== deviceKey || sent.refusal !== undefined || reason !== REFUSED_NO_SPACE) return;
    const partner = this.book.nameOf(deviceKey);
    sent.refusal = UserText.noSpace(partner)[languageOf(this.seams.storage)];
    if (sent.ended) this.report(deviceKey, sent.refusal);
  }

  /** A resumed file that arrived damaged goes once more, whole. */
  private resendWhole(deviceKey: string, path: string): void {
    const send = unfinishedSends(this.seams.storage, deviceKey).find((entry) => entry.path === path);
    if (!send) return;
    console.warn(PeerLogText.resendWhole(send.name));
    const file: PathFile = { name: send.name, size: send.size, path, inPartnerFolder: true, ...(send.entry && { entry: send.entry }) };
    this.sendFile(deviceKey, file, send.targetFolder, { resumed: true, whole: true }).catch((error) => console.error(PeerLogText.sendFailed, error));
  }

  /** The partner stored the transfer `transferId` ("received"). For a bundle, `missing` lists the files it did not store. */
  acknowledged(deviceKey: string, transferId: string, missing?: unknown): void {
    const sent = this.sent.get(transferId);
    if (sent?.deviceKey === deviceKey && sent.path !== undefined) forgetUnfinished(this.seams.storage, deviceKey, sent.path);
    if (sent?.deviceKey === deviceKey && sent.refusal === undefined) this.tellDelivery(deviceKey, sent, true);
    this.release(deviceKey, transferId, missing);
  }

  private tellDelivery(deviceKey: string, sent: SentTransfer, stored: boolean): void {
    if (sent.path === undefined || sent.told) return;
    sent.told = true;
    this.events.delivered(deviceKey, sent.path, stored);
  }

  /** The partner is through with the transfer `transferId` (stored or refused): a later file may start. */
  private release(deviceKey: string, transferId: string, missing?: unknown): void {
    const bundle = this.bundleWords.get(transferId);
    if (bundle?.deviceKey === deviceKey) return bundle.take(missingOf(missing, bundle.count) ?? Array.from({ length: bundle.count }, (_, index) => index));
    const waiting = this.inFlight.get(deviceKey);
    const index = waiting?.findIndex((file) => file.transferId === transferId) ?? -1;
    if (!waiting || index < 0) return;
    waiting.splice(index, 1);
    this.wakers.get(deviceKey)?.();
  }

  private inFlightTo(deviceKey: string): InFlight[] {
    let waiting = this.inFlight.get(deviceKey);
    if (!waiting) this.inFlight.set(deviceKey, (waiting = []));
    return waiting;
  }

  /**
   * Waits while the partner has FILES_IN_FLIGHT files sent but not acknowledged, so that the
   * receiver, which holds a few files open at once and refuses more, is never run over by many
   * small files. A partner that sends no acknowledgement (or lost it) costs ACK_WAIT_MS a file.
   */
  private async roomForAnotherFile(deviceKey: string, channel: DataChannelLike): Promise<void> {
    const waiting = this.inFlightTo(deviceKey).filter((file) => file.channel === channel);
    this.inFlight.set(deviceKey, waiting);
    while (waiting.length >= FILES_IN_FLIGHT) {
      const acknowledged = await new Promise<boolean>((resolve) => {
        const timer = this.seams.timers.setTimeout(() => resolve(false), ACK_WAIT_MS);
        this.wakers.set(deviceKey, () => {
          this.seams.timers.clearTimeout(timer);
          resolve(true);
        });
      });
      this.wakers.delete(deviceKey);
      if (!acknowledged) waiting.shift();
      if (channel.readyState !== 'open') throw new Error(CHANNEL_CLOSED_TEXT);
    }
  }

  private remember(deviceKey: string, transferId: string): SentTransfer {
    const sent: SentTransfer = { deviceKey, ended: false };
    this.sent.delete(transferId);
    this.sent.set(transferId, sent);
    if (this.sent.size > REMEMBERED_TRANSFERS) this.sent.delete(this.sent.keys().next().value!);
    return sent;
  }

  /**
   * Keeps a copy of the file in the partner's folder (or the shared group's) and returns the
   * name it is kept under there, which is the name the partner gets, so that both folders name
   * it alike. Its key is marked before the copy lands and again under the name it took, so that
   * the scanner does not send the copy once more.
   */
  private async keepLocalCopy(deviceKey: string, file: PathFile, folder: string): Promise<string> {
    this.states.set(deviceKey, OutgoingState.copying);
    this.recent.add(fileKey(folder, file.name, file.size));
    try {
      const kept = await this.host.copyFileLocally(file.path, folder, file.name);
      console.log(PeerLogText.localCopyDone(file.name, folder));
      const name = typeof kept === 'string' ? storedPath(file.name, kept) : file.name;
      this.recent.add(fileKey(folder, name, file.size));
      return name;
    } catch (error) {
      console.error(PeerLogText.localCopyFailed(file.name, folder), error);
      return file.name;
    }
  }

  /**
   * Waits while more than 8 MiB are queued in the channel; fails when it is no longer open, or
   * when nothing of the queue went out for STALL_MS (the partner's program is gone while its
   * connection still looks up).
   */
  private async roomIn(channel: DataChannelLike): Promise<void> {
    let queued = channel.bufferedAmount;
    let since = this.seams.timers.now();
    while (channel.bufferedAmount > SEND_BUFFER_LIMIT) {
      if (channel.readyState !== 'open') throw new Error(CHANNEL_CLOSED_TEXT);
      if (channel.bufferedAmount < queued) [queued, since] = [channel.bufferedAmount, this.seams.timers.now()];
      if (this.seams.timers.now() - since > STALL_MS) throw new ChannelStalled(CHANNEL_STALLED_TEXT);
      await new Promise<void>((resolve) => this.seams.timers.setTimeout(resolve, SEND_BUFFER_POLL_MS));
    }
  }

  private fail(deviceKey: string, transferId: string | undefined, error: unknown): void {
    console.error(PeerLogText.sendFailed, error);
    const channel = transferId ? this.channels.openChannel(deviceKey) : undefined;
    if (transferId && channel) {
      try {
        channel.send(abortFrame(transferId));
      } catch (abortError) {
        console.error(PeerLogText.abortSendFailed, abortError);
      }
    }
    this.report(deviceKey, error instanceof RefusedByPartner ? error.message : String(error));
  }

  private report(deviceKey: string, text: string): void {
    try {
      this.events.progress(deviceKey, 0, null);
      if (!this.events.error(text)) this.seams.alert(UserText.sendFailedAlert(text));
    } catch (callbackError) {
      console.error(PeerLogText.callbackFailed, callbackError);
    }
  }
}
