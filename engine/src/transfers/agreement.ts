// Folder agreement with partners that keep a folder index: each share (the folder pair, and the
// shared group where both take part) is scanned into the host's index, the entries a partner has
// not confirmed go to it after its channel is proven and after each batch of local changes, and
// what the index then says the partner lacks is given to it: a file over the usual roads with
// its entry, or a deletion notice with its tombstone. The partner does the mirror step, so
// nothing here ever fetches: the holder of the newer version sends it. What was given counts as
// delivered only once the partner's own index says it holds it; until then the next exchange
// offers it again.
import { maySendTo, sharedGroupOf, settingsOf, syncDeleteIn } from '../device-settings';
import type { FileStamp, IndexCommands, IndexEntry, IndexNeed } from '../host/commands';
import { PeerLogText, SHARED_GROUP_FOLDER } from '../protocol';
import type { DataChannelLike, KeyValueStorage } from '../seams';
import { indexFrame, indexOkFrame, isAcceptedPath } from './channel-messages';
import { normaliseFolder, type PathFile } from './files';
import type { WatchedChanges } from '../host/watch-report';
import { FolderChanges, type FolderChange } from './folder-changes';
import type { TransferEnd } from './endings';
import type { PartnerBook } from './ports';

/**
 * Entries in one "index" frame. An entry takes about 250 bytes: a frame stays well within what
 * a data channel carries in one message (256 KiB).
 */
export const INDEX_BATCH = 200;
/** The most entries a partner's "index" frame may carry. */
export const MAX_INDEX_FRAME_ENTRIES = 5000;
/** A batch that is not confirmed within this is sent again at the next exchange. */
export const INDEX_ANSWER_MS = 30_000;
/**
 * An online partner without a channel is connected to, to exchange indexes: again after the
 * first wait when that found no path, then after twice as long each time, up to the last.
 */
export const CONNECT_AGAIN_MS = 2000;
export const CONNECT_AGAIN_MAX_MS = 60_000;
/** A file written within this is left for a later scan: it may still be being written. */
export const SETTLE_MS = 1000;
/**
 * Each share's folder is scanned whole at the start and then this often; in between the host's
 * folder watch names what changed, and only that is scanned.
 */
export const FULL_SCAN_MS = 3_600_000;
/**
 * What a partner lacks is worked out again when either index changed, and at the latest after
 * this: nothing else changes it but time (a give that got no answer).
 */
export const RECONCILE_AGAIN_MS = 60_000;

/** Needs asked of the host at once, and how many are weighed together (for moves) at most. */
export const NEEDS_PAGE = 1000;
export const NEEDS_WINDOW = 20_000;

/** The text an "index" frame may take at most: long paths make fewer entries a frame. */
export const INDEX_FRAME_BYTES = 64 * 1024;

/** The first entries of a batch (at least one) whose text fits in one frame. */
function withinFrame(batch: IndexEntry[]): IndexEntry[] {
  let bytes = 0;
  for (let i = 0; i < batch.length; i++) {
    bytes += JSON.stringify(batch[i]).length;
    if (bytes > INDEX_FRAME_BYTES && i > 0) return batch.slice(0, i);
  }
  return batch;
}

/** One share with one partner: its name in the index, on the wire, and its folder here. */
export interface Share {
  id: string;
  /** Absent for the folder pair, the shared group's folder for the group. */
  wire?: string;
  folder: string;
}

export interface AgreementDeps {
  index: IndexCommands;
  book: PartnerBook;
  storage: KeyValueStorage;
  /** This installation's device key, as it names its counters in versions. */
  self(): string;
  /** The paired partners' keys. */
  partners(): string[];
  /** The partner's open, proven channel, if it keeps an index. */
  indexChannel(deviceKey: string): DataChannelLike | undefined;
  /** Whether the partner is online now, and a channel to it (made when there is none). */
  isOnline(deviceKey: string): boolean;
  hasChannel(deviceKey: string): boolean;
  connect(deviceKey: string): Promise<unknown>;
  /** Whether a run of a partner's files is landing in the folder now: its files get their versions at its end. */
  isLandingIn?(folder: string): boolean;
  sendFile(deviceKey: string, file: PathFile, targetFolder?: string): Promise<void>;
  sendDeletion(deviceKey: string, name: string, targetFolder: string | undefined, entry: IndexEntry): Promise<void>;
  /**
   * Whether a file of that path is queued or on its way to the partner already (a person sent
   * it, its copy kept in the folder): the index leaves it to that send.
   */
  isSending?(deviceKey: string, targetFolder: string | undefined, path: string): boolean;
  /** Offers the partner a move of its copy from `from` to the file's path; whether it moved it. */
  offerMove?(deviceKey: string, from: string, file: PathFile, tombstone: IndexEntry): Promise<boolean | undefined>;
  now(): number;
}

/** How `a` stands to `b`: 'greater' when it has seen all of b and more. */
export function compareVersions(a: Record<string, number>, b: Record<string, number>): 'equal' | 'greater' | 'less' | 'concurrent' {
  let greater = false;
  let less = false;
  for (const key of new Set([...Object.keys(a), ...Object.keys(b)])) {
    const x = a[key] ?? 0;
    const y = b[key] ?? 0;
    if (x > y) greater = true;
    if (x < y) less = true;
  }
  if (greater && less) return 'concurrent';
  return greater ? 'greater' : less ? 'less' : 'equal';
}

const isRecord = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);

/** A partner's index entry in the form the host reads; the host checks it again, whole. */
export function isIndexEntry(value: unknown): value is IndexEntry {
  if (!isRecord(value)) return false;
  const { path, size, mtime, version, by, seq } = value;
  return isAcceptedPath(path) && typeof size === 'number' && typeof mtime === 'string' && isRecord(version)
    && typeof by === 'string' && typeof seq === 'number';
}

/** Where a partner's file goes, as the index decided just before it lands. */
export interface ArrivalPlace {
  fileName: string;
  replace?: FileStamp;
  /** This side holds the version or a newer one: nothing is written. */
  skip?: boolean;
  /** The file loses to this side's concurrent version and lands under its conflict name. */
  aside?: boolean;
}

/** What the receiving roads ask of the agreement. */
export interface Arrivals {
  place(deviceKey: string, targetFolder: string | undefined, entry: IndexEntry): Promise<ArrivalPlace | undefined>;
  landed(deviceKey: string, targetFolder: string | undefined, entry: IndexEntry, place: ArrivalPlace, storedName: string): Promise<void>;
  /** A deletion notice with its tombstone: whether the copy here was set aside (false: it stays). */
  deletion(deviceKey: string, targetFolder: string | undefined, tombstone: IndexEntry): Promise<boolean>;
  /** A move notice of the folder pair with both versions: whether the copy here moved too. */
  move(deviceKey: string, tombstone: IndexEntry, entry: IndexEntry): Promise<boolean>;
}

export interface AgreementHost {
  moveFile(deviceFolder: string, from: string, to: string, expected: FileStamp): Promise<string>;
}

/**
 * Whether a path of a share stays home by its folder's ignore patterns: the partner's key, the
 * share's folder on the wire (undefined for the pair), and the path; undefined while the
 * patterns are still being read.
 */
export type IgnoredPath = (deviceKey: string, wire: string | undefined, path: string) => boolean | undefined;

export class Agreement implements Arrivals {
  /** The ignore patterns as the last refresh knew them; none before it. */
  private ignored: IgnoredPath = () => false;
  /** Per partner and share: the sequence of the batch sent and not yet confirmed, and when. */
  private readonly sending = new Map<string, { upTo: number; at: number; again: boolean }>();
  /** Gives under way, by partner, share, path and version: not offered twice at once. */
  private readonly giving = new Set<string>();
  /**
   * Gives carried out and not yet confirmed by the partner's index, with when they ended: not
   * offered again until the partner next tells of the share, or for INDEX_ANSWER_MS.
   */
  private readonly awaiting = new Map<string, number>();
  /** The last give of each partner's path, to find it again when its transfer ends. */
  private readonly givingPath = new Map<string, string>();
  /**
   * Versions a person cancelled, or the partner refused, on their way: not offered again
   * until the file changes (or the program starts again).
   */
  private readonly declined = new Set<string>();
  /** Paths whose send (a person's, not the index's) was cancelled or refused: their version now is declined when next met. */
  private readonly declinedPaths = new Set<string>();
  /** Shares whose needs are being worked through with a partner, and whether to go again. */
  private readonly reconciling = new Map<string, boolean>();
  /**
   * The shares whose index each partner sent on its channel now: nothing is given in a share
   * before the partner showed that it has the share too (it may not take part in the group).
   */
  private readonly heard = new Set<string>();
  /** The shares announced to each partner on its channel now. */
  private readonly announced = new Set<string>();
  /** The shares scanned since the program started. */
  private readonly scannedOnce = new Set<string>();
  /** When each share's folder was last scanned whole. */
  private readonly scannedWhole = new Map<string, number>();
  /** What the host's folder watch named since the last refresh. */
  private readonly changes = new FolderChanges();
  /**
   * Per partner and share: both indexes' sequences, the partner's settings and the ignore
   * patterns when its needs were last worked through, and when.
   */
  private readonly reconciled = new Map<string, { mark: string; ignored: IgnoredPath; at: number }>();
  /** When each partner was last connected to for the exchange, and how long until the next try. */
  private readonly connected = new Map<string, { at: number; wait: number }>();

  constructor(private readonly deps: AgreementDeps, private readonly host: AgreementHost) {}

  /** The names conflict copies carry: this computer's and each partner's. */
  private names(): Record<string, string> {
    const names: Record<string, string> = { [this.deps.self()]: this.deps.book.ownName() };
    for (const deviceKey of this.deps.partners()) names[deviceKey] = this.deps.book.nameOf(deviceKey);
    return names;
  }

  async place(deviceKey: string, targetFolder: string | undefined, entry: IndexEntry): Promise<ArrivalPlace | undefined> {
    const share = this.shareNamed(deviceKey, targetFolder);
    if (!share) return undefined;
    try {
      const plan = await this.deps.index.planArrival({ share: share.id, deviceFolder: share.folder, self: this.deps.self(), entry, names: this.names() });
      if (plan.kind === 'skip') return { fileName: entry.path, skip: true };
      if (plan.kind === 'aside') return { fileName: plan.path, aside: true };
      if (plan.kind === 'move_ours' && plan.aside !== undefined && plan.replace) {
        // Our concurrent copy keeps its bytes under its conflict name; the partner's takes the name.
        await this.host.moveFile(share.folder, entry.path, plan.aside, plan.replace);
        return { fileName: plan.path };
      }
      return { fileName: plan.path, ...(plan.replace && { replace: plan.replace }) };
    } catch (error) {
      // Nothing is overwritten then: the file takes a free name, and the next scan finds it.
      console.error(PeerLogText.indexArrivalFailed(entry.path), error);
      return { fileName: entry.path };
    }
  }

  async landed(deviceKey: string, targetFolder: string | undefined, entry: IndexEntry, place: ArrivalPlace, storedName: string): Promise<void> {
    const share = this.shareNamed(deviceKey, targetFolder);
    if (!share) return;
    try {
      if (place.aside) {
        // This side's version stays and now has seen the partner's: the partner takes it back,
        // and gets the conflict copy as a new file.
        await this.deps.index.adopt(share.id, entry.path, entry.version);
      } else if (storedName === place.fileName) {
        await this.deps.index.recordArrival({
          share: share.id, deviceFolder: share.folder, path: storedName, version: entry.version, sha256: entry.sha256, by: entry.by, mtime: entry.mtime,
        });
      }
    } catch (error) {
      console.error(PeerLogText.indexArrivalFailed(storedName), error);
    }
  }

  async move(deviceKey: string, tombstone: IndexEntry, entry: IndexEntry): Promise<boolean> {
    const share = this.shareNamed(deviceKey, undefined);
    if (!share) return false;
    return this.deps.index.applyMove({ share: share.id, deviceFolder: share.folder, self: this.deps.self(), tombstone, entry });
  }

  async deletion(deviceKey: string, targetFolder: string | undefined, tombstone: IndexEntry): Promise<boolean> {
    const share = this.shareNamed(deviceKey, targetFolder);
    if (!share) return false;
    const removed = await this.deps.index.applyDeletion({ share: share.id, deviceFolder: share.folder, self: this.deps.self(), entry: tombstone });
    if (!removed) console.warn(PeerLogText.deletionOfOtherVersion(tombstone.path, deviceKey));
    return removed;
  }


  /** The shares this side has with a partner: the folder pair, and the shared group when it takes part. */
  sharesWith(deviceKey: string): Share[] {
    const folder = this.deps.book.folderOf(deviceKey);
    const shares: Share[] = [{ id: `pair:${deviceKey}:${folder}`, folder }];
    if (sharedGroupOf(this.deps.storage, deviceKey)) shares.push({ id: SHARED_GROUP_FOLDER, wire: SHARED_GROUP_FOLDER, folder: SHARED_GROUP_FOLDER });
    return shares;
  }

  /** The share a partner's frame names, if this side has it with that partner. */
  shareNamed(deviceKey: string, wire: unknown): Share | undefined {
    if (wire !== undefined && wire !== SHARED_GROUP_FOLDER) return undefined;
    return this.sharesWith(deviceKey).find((share) => share.wire === wire);
  }

  /** The host's folder watch reports what changed: the next refresh scans just that. */
  folderChanges(changes: WatchedChanges): void {
    this.changes.note(changes);
  }

  /**
   * Takes the disk into the index of every share, then tells each partner whose channel is open
   * what changed and gives it what it lacks. Returns whether anything changed.
   */
  async refresh(ignored?: IgnoredPath): Promise<boolean> {
    if (ignored) this.ignored = ignored;
    const taken = this.changes.take();
    const scanned = new Map<string, boolean | undefined>();
    let changed = false;
    for (const deviceKey of this.deps.partners()) {
      for (const share of this.sharesWith(deviceKey)) {
        if (!scanned.has(share.id)) scanned.set(share.id, await this.scan(share, taken));
        const found = scanned.get(share.id);
        // A folder that cannot be read (an unplugged disk) says nothing to anyone.
        if (found === undefined) continue;
        changed ||= found;
        if (!this.deps.indexChannel(deviceKey)) this.reach(deviceKey);
        else await this.meet(deviceKey, share);
      }
    }
    return changed;
  }

  /**
   * Takes the share's folder into its index: whole at the start, about once an hour, and where
   * the folder watch cannot say what changed; else just the paths it named. Whether anything
   * changed, undefined when the folder could not be read.
   */
  private async scan(share: Share, taken: Map<string, FolderChange>): Promise<boolean | undefined> {
    const folder = normaliseFolder(share.folder);
    const change = taken.get(folder);
    taken.delete(folder);
    // A run still landing would be taken for this side's own new files: the next scan sees them.
    if (this.deps.isLandingIn?.(share.folder)) {
      if (change) this.changes.restore(folder, change);
      return false;
    }
    const last = this.scannedWhole.get(share.id);
    const whole = last === undefined || this.deps.now() - last >= FULL_SCAN_MS || change?.all === true
      || !this.changes.watching() || this.changes.partlyWatched(folder);
    try {
      if (whole) {
        const report = await this.scanPaths(share, undefined, SETTLE_MS);
        this.scannedOnce.add(share.id);
        // Files still being written are met by the next whole scan, not left to the watch,
        // which may have named them before it started.
        if (report.unsettled === 0) this.scannedWhole.set(share.id, this.deps.now());
        else this.scannedWhole.delete(share.id);
        return report.changed + report.deleted > 0;
      }
      if (!change) return false;
      const closed = [...change.closed];
      const open = [...change.paths].filter((path) => !change.closed.has(path));
      let found = 0;
      if (closed.length > 0) found += (await this.scanPaths(share, closed, 0)).changed;
      if (open.length > 0) {
        const report = await this.scanPaths(share, open, SETTLE_MS);
        found += report.changed + report.deleted;
        // Still being written: looked at again at the next refresh.
        if (report.unsettled > 0) this.changes.restore(folder, { paths: new Set(open), closed: new Set(), all: false });
      }
      return found > 0;
    } catch (error) {
      console.error(PeerLogText.indexScanFailed(share.folder), error);
      this.scannedWhole.delete(share.id);
      return undefined;
    }
  }

  private scanPaths(share: Share, paths: string[] | undefined, settleMs: number) {
    return this.deps.index.scan({ share: share.id, deviceFolder: share.folder, self: this.deps.self(), settleMs, ...(paths && { paths }) });
  }

  /**
   * Tells the partner what it has not confirmed of a share (the share itself, once per channel,
   * even when there is nothing new), then gives it what it lacks. Not before the share's first
   * scan since the start: the index would still tell of the disk as it was at the last stop.
   */
  private async meet(deviceKey: string, share: Share): Promise<void> {
    if (!this.scannedOnce.has(share.id)) return;
    const key = `${deviceKey}\u0000${share.id}`;
    const state = await this.deps.index.state(share.id, deviceKey);
    if (await this.push(deviceKey, share, !this.announced.has(key), state.confirmed)) this.announced.add(key);
    // Nothing changed on either side since the partner's needs were last worked through: at
    // rest with a big tree, asking again every refresh would cost a pass over both indexes.
    const mark = `${state.sequence}:${state.remote}:${JSON.stringify(settingsOf(this.deps.storage, deviceKey))}`;
    const last = this.reconciled.get(key);
    if (last && last.mark === mark && last.ignored === this.ignored && this.deps.now() - last.at < RECONCILE_AGAIN_MS
      && !this.givesPending(key)) return;
    await this.reconcile(deviceKey, share, mark);
  }

  /** Whether a give to the partner in the share is under way or waits for its word. */
  private givesPending(key: string): boolean {
    const prefix = `${key}\u0000`;
    for (const give of this.giving) if (give.startsWith(prefix)) return true;
    for (const give of this.awaiting.keys()) if (give.startsWith(prefix)) return true;
    return false;
  }

  /**
   * Retention is about to remove a file of `folder` on this computer only: its index entry is
   * marked so that the removal neither travels as a deletion nor makes the file come back.
   */
  async expire(folder: string, path: string): Promise<void> {
    const expired = new Set<string>();
    for (const deviceKey of this.deps.partners()) {
      for (const share of this.sharesWith(deviceKey)) {
        if (expired.has(share.id) || normaliseFolder(share.folder) !== normaliseFolder(folder)) continue;
        expired.add(share.id);
        await this.deps.index.expire(share.id, path);
      }
    }
  }

  /**
   * The partner is unpaired: what the index knows of the folder pair goes, so that pairing
   * again starts afresh (a folder emptied meanwhile is not taken for deletions to send).
   */
  async forget(deviceKey: string): Promise<void> {
    const [pair] = this.sharesWith(deviceKey);
    this.forgetExchangeOf(deviceKey);
    this.scannedWhole.delete(pair.id);
    this.scannedOnce.delete(pair.id);
    try {
      await this.deps.index.forgetShare(pair.id);
    } catch (error) {
      console.error(PeerLogText.indexScanFailed(pair.folder), error);
    }
  }

  /**
   * An online partner with no channel learns of nothing: nothing else may have a reason to
   * connect. The channel, once proven, starts the exchange (or shows that it keeps no index).
   */
  private reach(deviceKey: string): void {
    const { deps } = this;
    const last = this.connected.get(deviceKey);
    if (!deps.isOnline(deviceKey) || deps.hasChannel(deviceKey) || (last !== undefined && deps.now() - last.at < last.wait)) return;
    this.connected.set(deviceKey, { at: deps.now(), wait: last ? Math.min(last.wait * 2, CONNECT_AGAIN_MAX_MS) : CONNECT_AGAIN_MS });
    deps.connect(deviceKey).catch((error) => console.error(PeerLogText.indexSendFailed(deviceKey), error));
  }

  /** What was heard from, told to and worked out with the partner: a new channel or pairing starts it anew. */
  private forgetExchangeOf(deviceKey: string): void {
    const mine = (key: string) => key.startsWith(`${deviceKey}\u0000`);
    for (const marks of [this.heard, this.announced]) for (const key of [...marks]) if (mine(key)) marks.delete(key);
    for (const key of [...this.reconciled.keys()]) if (mine(key)) this.reconciled.delete(key);
  }

  /** The partner's channel is proven again: what it has not confirmed goes anew. */
  async partnerBack(deviceKey: string): Promise<void> {
    this.connected.delete(deviceKey);
    const mine = (key: string) => key.startsWith(`${deviceKey}\u0000`);
    for (const key of [...this.sending.keys()]) if (mine(key)) this.sending.delete(key);
    this.forgetExchangeOf(deviceKey);
    // A new channel: what went over the last one may not have arrived.
    for (const key of [...this.awaiting.keys()]) if (mine(key)) this.awaiting.delete(key);
    if (!this.deps.indexChannel(deviceKey)) return;
    for (const share of this.sharesWith(deviceKey)) await this.meet(deviceKey, share);
  }

  /**
   * Sends the next batch of entries the partner has not confirmed (with `announce`, a frame even
   * when there is none), unless one is on its way. Whether a batch is on its way now.
   */
  private async push(deviceKey: string, share: Share, announce = false, confirmedNow?: number): Promise<boolean> {
    const key = `${deviceKey}\u0000${share.id}`;
    const under = this.sending.get(key);
    if (under && this.deps.now() - under.at < INDEX_ANSWER_MS) {
      under.again = true;
      return true;
    }
    const channel = this.deps.indexChannel(deviceKey);
    if (!channel) return false;
    try {
      const confirmed = confirmedNow ?? (await this.deps.index.state(share.id, deviceKey)).confirmed;
      const { entries: batch, sequence } = await this.deps.index.changes(share.id, confirmed, INDEX_BATCH);
      const entries = withinFrame(batch);
      if (entries.length === 0 && !announce) {
        this.sending.delete(key);
        return false;
      }
      const upTo = entries.length > 0 ? entries[entries.length - 1].seq : Math.min(confirmed, sequence);
      this.sending.set(key, { upTo, at: this.deps.now(), again: false });
      channel.send(indexFrame(share.wire, entries, upTo, upTo < sequence));
      return true;
    } catch (error) {
      this.sending.delete(key);
      console.error(PeerLogText.indexSendFailed(deviceKey), error);
      return false;
    }
  }

  /** A partner's "index": its entries are stored as its view, confirmed, and acted on. */
  async received(deviceKey: string, message: Record<string, unknown>): Promise<void> {
    const share = this.shareNamed(deviceKey, message.share);
    const { entries } = message;
    if (!share || !Array.isArray(entries) || entries.length > MAX_INDEX_FRAME_ENTRIES || !entries.every(isIndexEntry)) {
      console.error(PeerLogText.badIndexFrame(deviceKey));
      return;
    }
    try {
      const stored = await this.deps.index.storeRemote(share.id, deviceKey, entries);
      this.deps.indexChannel(deviceKey)?.send(indexOkFrame(share.wire, stored));
    } catch (error) {
      console.error(PeerLogText.badIndexFrame(deviceKey), error);
      return;
    }
    // The partner's word of these paths is in: what it still lacks of them is offered again.
    const told = new Set(entries.map((entry) => `${deviceKey}\u0000${share.id}\u0000${entry.path}\u0000`));
    for (const key of [...this.awaiting.keys()]) if (told.has(key.slice(0, key.lastIndexOf('\u0000') + 1))) this.awaiting.delete(key);
    // More follows: a path it has not told of yet is not one it lacks, and working through the
    // needs after every frame of a first exchange would go over the whole share each time.
    if (message.more === true) return;
    this.heard.add(`${deviceKey}\u0000${share.id}`);
    await this.reconcile(deviceKey, share);
  }

  /** A partner's "index_ok": entries up to its sequence are stored there; the next batch goes. */
  async confirmed(deviceKey: string, message: Record<string, unknown>): Promise<void> {
    const share = this.shareNamed(deviceKey, message.share);
    const { sequence } = message;
    if (!share || typeof sequence !== 'number' || !Number.isSafeInteger(sequence) || sequence < 0) return;
    const key = `${deviceKey}\u0000${share.id}`;
    const under = this.sending.get(key);
    // Never more than was sent: a partner cannot confirm what it did not get.
    const upTo = Math.min(sequence, under?.upTo ?? 0);
    this.sending.delete(key);
    try {
      if (upTo > 0) await this.deps.index.setConfirmed(share.id, deviceKey, upTo);
    } catch (error) {
      console.error(PeerLogText.indexSendFailed(deviceKey), error);
      return;
    }
    await this.push(deviceKey, share);
  }

  /** Works through what the index says about a share with a partner, one batch at a time. */
  private async reconcile(deviceKey: string, share: Share, mark?: string): Promise<void> {
    const key = `${deviceKey}\u0000${share.id}`;
    if (!this.heard.has(key)) return;
    if (this.reconciling.has(key)) return void this.reconciling.set(key, true);
    this.reconciling.set(key, false);
    try {
      do {
        this.reconciling.set(key, false);
        let after: string | undefined = '';
        while (after !== undefined) {
          const found = await this.needsFrom(deviceKey, share, after);
          after = found.next;
          // What stays home is neither given nor told of as gone.
          const wanted = found.needs.filter((need) => this.ignored(deviceKey, share.wire, need.path) === false);
          const moved = await this.offerMoves(deviceKey, share, wanted);
          await this.adoptAll(share, wanted.filter((need) => need.decision === 'adopt'));
          for (const need of wanted) if (!moved.has(need) && need.decision !== 'adopt') await this.act(deviceKey, share, need);
        }
      } while (this.reconciling.get(key) === true);
      if (mark !== undefined) this.reconciled.set(key, { mark, ignored: this.ignored, at: this.deps.now() });
    } catch (error) {
      console.error(PeerLogText.indexSendFailed(deviceKey), error);
    } finally {
      this.reconciling.delete(key);
    }
  }

  /**
   * The needs after the path `after`, page by page, up to NEEDS_WINDOW of them: a renamed folder's
   * deletions ("Old/...") and new files ("New/...") lie far apart in path order, and are paired
   * as moves only when both are in hand. `next`: where the following window starts, if any.
   */
  private async needsFrom(deviceKey: string, share: Share, after: string): Promise<{ needs: IndexNeed[]; next?: string }> {
    const needs: IndexNeed[] = [];
    for (let from = after; needs.length < NEEDS_WINDOW;) {
      const page = await this.deps.index.needs(share.id, deviceKey, share.folder, from, NEEDS_PAGE);
      needs.push(...page);
      if (page.length < NEEDS_PAGE) return { needs };
      from = page[page.length - 1].path;
    }
    return { needs, next: needs[needs.length - 1].path };
  }

  /**
   * A file gone from one path of the folder pair and the same bytes new at another are offered
   * to the partner as a move, which its copy follows when it is the version this side had: a
   * renamed folder is not sent again. The needs carried out so.
   */
  private async offerMoves(deviceKey: string, share: Share, needs: IndexNeed[]): Promise<Set<IndexNeed>> {
    const moved = new Set<IndexNeed>();
    const { offerMove } = this.deps;
    if (share.wire !== undefined || !offerMove) return moved;
    const record = settingsOf(this.deps.storage, deviceKey);
    if (!maySendTo(record) || !syncDeleteIn(record)) return moved;
    const holdsFile = (entry: IndexEntry) => !entry.deleted && entry.sha256 !== '';
    // Deletions of copies the partner holds, by the bytes it holds there.
    const gone = new Map<string, IndexNeed[]>();
    for (const need of needs) {
      if (need.decision !== 'give' || !need.local?.deleted || !holdsFile(need.remote)) continue;
      gone.set(need.remote.sha256, [...(gone.get(need.remote.sha256) ?? []), need]);
    }
    if (gone.size === 0) return moved;
    for (const need of needs) {
      const local = need.local;
      if (need.decision !== 'give' || !local || local.deleted || need.file === undefined || holdsFile(need.remote)) continue;
      const from = gone.get(local.sha256)?.shift();
      if (!from?.local) continue;
      const keys = [Agreement.giveKey(deviceKey, share, local), Agreement.giveKey(deviceKey, share, from.local)];
      if (keys.some((key) => this.pending(key))) {
        moved.add(need).add(from);
        continue;
      }
      const file: PathFile = { name: local.path, size: local.size, path: need.file, inPartnerFolder: true, entry: local };
      let done: boolean | undefined = false;
      for (const key of keys) this.giving.add(key);
      try {
        done = await offerMove(deviceKey, from.path, file, from.local);
      } finally {
        for (const key of keys) this.giving.delete(key);
      }
      // Refused: the file and the deletion go as such. Unanswered (the notice may be lost on a
      // channel just replaced): offered again later, still as a move.
      if (done === false) continue;
      for (const key of keys) this.awaiting.set(key, this.deps.now());
      moved.add(need).add(from);
    }
    return moved;
  }

  /** The key of a give: the partner, the share, the path and the version given. */
  private static giveKey(deviceKey: string, share: Share, local: IndexEntry): string {
    return `${deviceKey}\u0000${share.id}\u0000${local.path}\u0000${JSON.stringify(local.version)}`;
  }

  /** Whether a give is under way, or done and waiting for the partner's word of it. */
  private pending(key: string): boolean {
    if (this.giving.has(key)) return true;
    const ended = this.awaiting.get(key);
    if (ended === undefined) return false;
    if (this.deps.now() - ended < INDEX_ANSWER_MS) return true;
    this.awaiting.delete(key);
    return false;
  }

  /** Runs a give once: under way while `give` runs, then waiting for the partner's word. */
  private async giveOnce(key: string, give: () => Promise<unknown>): Promise<void> {
    this.giving.add(key);
    try {
      await give();
    } finally {
      this.giving.delete(key);
      this.awaiting.set(key, this.deps.now());
    }
  }

  /** Takes the partner's versions of equal content, a page at a time: two equal trees meet so. */
  private async adoptAll(share: Share, needs: IndexNeed[]): Promise<void> {
    const { index } = this.deps;
    if (!index.adoptAll) {
      for (const need of needs) await index.adopt(share.id, need.path, need.remote.version);
      return;
    }
    for (let from = 0; from < needs.length; from += NEEDS_PAGE) {
      await index.adoptAll(share.id, needs.slice(from, from + NEEDS_PAGE).map((need) => ({ path: need.path, version: need.remote.version })));
    }
  }

  private async act(deviceKey: string, share: Share, need: IndexNeed): Promise<void> {
    if (need.decision !== 'give' || !need.local) return;
    const local = need.local;
    const key = Agreement.giveKey(deviceKey, share, local);
    const pathKey = `${deviceKey}\u0000${local.path}`;
    if (this.declinedPaths.delete(pathKey)) this.declined.add(key);
    if (this.pending(key) || this.declined.has(key) || this.deps.isSending?.(deviceKey, share.wire, local.path)) return;
    const record = settingsOf(this.deps.storage, deviceKey);
    if (local.deleted) {
      // A partner that does not mirror this side's deletions is not told of them.
      if (!syncDeleteIn(record) || need.remote.deleted) return;
      return this.giveOnce(key, () => this.deps.sendDeletion(deviceKey, local.path, share.wire, local));
    }
    if (!maySendTo(record) || need.file === undefined) return;
    this.givingPath.set(pathKey, key);
    const file: PathFile = { name: local.path, size: local.size, path: need.file, inPartnerFolder: true, entry: local };
    // The send runs on in the partner's queue; this side offers it again only after it ended.
    void this.giveOnce(key, () => this.deps.sendFile(deviceKey, file, share.wire).catch((error) => console.error(PeerLogText.sendFailed, error)));
  }

  /** A transfer ended: a give that a person cancelled or the partner refused is not offered again. */
  transferEnded(end: TransferEnd): void {
    if (end.direction !== 'sent') return;
    const pathKey = `${end.deviceKey}\u0000${end.name}`;
    const key = this.givingPath.get(pathKey);
    // Each give's path is kept until its transfer ends: a tree of many files would be kept whole.
    this.givingPath.delete(pathKey);
    if (end.ending !== 'cancelled' && end.ending !== 'refused') return;
    if (key !== undefined && (this.giving.has(key) || this.awaiting.has(key))) this.declined.add(key);
    else this.declinedPaths.add(pathKey);
  }
}
