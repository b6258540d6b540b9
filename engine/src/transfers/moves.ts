// Moves: a file of a partner's folder that went from one relative path to another (a renamed
// file or folder) is not sent again. The sender offers a "move_file" notice; the partner moves
// its copy when that copy is the one last exchanged and it mirrors this sender's deletions, and
// answers with "moved" either way. Without a move (or without an answer in time) the caller
// sends the file as usual and announces the old path's deletion.
import { mayAcceptFrom, settingsOf, syncDeleteOf } from '../device-settings';
import type { HostCommands, IndexEntry } from '../host/commands';
import { isIndexEntry, type Arrivals } from './agreement';
import { ChannelMessageType, MOVE_ANSWER_MS, PeerLogText } from '../protocol';
import type { DataChannelLike, KeyValueStorage, Seams } from '../seams';
import { drawTransferId, isAcceptedPath, isFileSize, isTransferId } from './channel-messages';
import { deletionKey, fileKey, type PathFile } from './files';
import type { PartnerBook, ReceiverLinks, RecentMarks, TransferEvents } from './ports';
import type { SubfolderGate } from './subfolders';
import { forgetSyncedVersion, syncedVersionOf } from './synced-versions';

/** `index`: the old path's tombstone and the new path's entry, for a partner that keeps a folder index. */
export const moveFrame = (transferId: string, from: string, to: string, size: number, index?: { tombstone: IndexEntry; entry: IndexEntry }): string =>
  JSON.stringify({ type: ChannelMessageType.moveFile, tempId: transferId, from, to, size, ...index });

export const movedFrame = (transferId: string, moved: boolean): string =>
  JSON.stringify({ type: ChannelMessageType.moved, tempId: transferId, moved });

export interface MovesDeps {
  book: PartnerBook;
  events: TransferEvents;
  recent: RecentMarks;
  host: HostCommands;
  storage: KeyValueStorage;
  timers: Seams['timers'];
  random: () => number;
  links: ReceiverLinks;
  /** An open channel to the partner whose key is proven (connecting when needed). */
  connect(deviceKey: string): Promise<DataChannelLike>;
  /** Which partners take relative paths, and so move notices. */
  subfolders: SubfolderGate;
  /** Moves that carry their versions go through the folder index. */
  arrivals?: Pick<Arrivals, 'move'>;
}

export class Moves {
  /** Move notices sent and waiting for their answer, by identifier. */
  private readonly waiting = new Map<string, { deviceKey: string; settle(moved: boolean | undefined): void }>();

  constructor(private readonly deps: MovesDeps) {}

  /**
   * The file `file` of the partner's folder was at `from` before: whether the partner moved its
   * copy too (undefined: no answer came in time, the notice may be lost).
   */
  async offerMove(deviceKey: string, from: string, file: PathFile, tombstone?: IndexEntry): Promise<boolean | undefined> {
    const moved = await this.offer(deviceKey, from, file, tombstone);
    console.log(moved ? PeerLogText.movedOnPartner(from, file.name, deviceKey) : PeerLogText.moveRefused(from, file.name, deviceKey));
    return moved;
  }

  private async offer(deviceKey: string, from: string, file: PathFile, tombstone?: IndexEntry): Promise<boolean | undefined> {
    let channel: DataChannelLike;
    try {
      channel = await this.deps.connect(deviceKey);
    } catch (error) {
      console.error(PeerLogText.moveSendFailed, error);
      return false;
    }
    // A partner that keeps a folder index takes paths: its proof may still be on its way here.
    if (!tombstone && !this.deps.subfolders.understands(channel)) return false;
    const transferId = drawTransferId(this.deps.random);
    const answer = new Promise<boolean | undefined>((resolve) => {
      const timer = this.deps.timers.setTimeout(() => settle(undefined), MOVE_ANSWER_MS);
      const settle = (moved: boolean | undefined) => {
        this.deps.timers.clearTimeout(timer);
        this.waiting.delete(transferId);
        resolve(moved);
      };
      this.waiting.set(transferId, { deviceKey, settle });
    });
    try {
      channel.send(moveFrame(transferId, from, file.name, file.size, tombstone && file.entry && { tombstone, entry: file.entry }));
    } catch (error) {
      console.error(PeerLogText.moveSendFailed, error);
      this.waiting.get(transferId)?.settle(false);
    }
    return answer;
  }

  /** The partner's answer to a move notice of this side. */
  answered(deviceKey: string, message: Record<string, unknown>): void {
    const waiting = typeof message.tempId === 'string' ? this.waiting.get(message.tempId) : undefined;
    if (waiting?.deviceKey === deviceKey) waiting.settle(message.moved === true);
  }

  /** A partner's move notice: carried out when this side may, and answered either way. */
  async receive(deviceKey: string, message: Record<string, unknown>): Promise<void> {
    const { tempId, from, to, size } = message;
    if (!isTransferId(tempId)) return;
    let moved = false;
    if (!isAcceptedPath(from) || !isAcceptedPath(to) || !isFileSize(size)) {
      console.error(PeerLogText.badPeerName, { from, to });
    } else if (this.mayMove(deviceKey)) {
      moved = await this.moveOf(deviceKey, message, from, to, size);
    }
    if (!moved && typeof from === 'string' && typeof to === 'string') console.warn(PeerLogText.moveNotCarriedOut(from, to, deviceKey));
    try {
      this.deps.links.openChannel(deviceKey)?.send(movedFrame(tempId, moved));
    } catch (error) {
      console.error(PeerLogText.moveSendFailed, error);
    }
  }

  /** A move takes a file away from its old path: only from a partner whose files and deletions this side takes. */
  private mayMove(deviceKey: string): boolean {
    try {
      return mayAcceptFrom(settingsOf(this.deps.storage, deviceKey)) && syncDeleteOf(this.deps.storage, deviceKey);
    } catch (error) {
      console.error(PeerLogText.syncDeleteReadError(deviceKey), error);
      return false;
    }
  }

  /** A move with its versions is the index's to judge; one without goes by the copy last exchanged. */
  private async moveOf(deviceKey: string, message: Record<string, unknown>, from: string, to: string, size: number): Promise<boolean> {
    const { tombstone, entry } = message;
    const { arrivals } = this.deps;
    if (!arrivals || !isIndexEntry(tombstone) || !isIndexEntry(entry) || tombstone.path !== from || entry.path !== to || tombstone.deleted !== true) {
      return this.move(deviceKey, from, to, size);
    }
    try {
      if (!(await arrivals.move(deviceKey, tombstone, entry))) return false;
    } catch (error) {
      console.warn(PeerLogText.moveNotCarriedOut(from, to, deviceKey), error);
      return false;
    }
    console.log(PeerLogText.movedHere(from, to, deviceKey));
    this.deps.events.fileReceived();
    return true;
  }

  /** Moves the copy at `from` when it is the one last exchanged, as recorded here. */
  private async move(deviceKey: string, from: string, to: string, size: number): Promise<boolean> {
    const { book, recent, host, storage, events } = this.deps;
    const folder = book.folderOf(deviceKey);
    const expected = syncedVersionOf(storage, folder, from);
    if (!expected || expected.size !== size) return false;
    // Marked before the move lands, so that the scanner neither announces the old path gone nor sends the new one back.
    recent.add(deletionKey(folder, from));
    recent.add(fileKey(folder, to, size));
    try {
      await host.moveFile(folder, from, to, expected);
    } catch (error) {
      console.warn(PeerLogText.moveNotCarriedOut(from, to, deviceKey), error);
      return false;
    }
    forgetSyncedVersion(storage, folder, from);
    console.log(PeerLogText.movedHere(from, to, deviceKey));
    events.fileReceived();
    return true;
  }
}
