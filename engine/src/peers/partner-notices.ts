// Clipboard texts and deletion notices: the small frames partners send each other besides
// files, each complete in itself. Sent over the partner's proven channel (connecting when
// needed); received from the channel router.
import { mayAcceptFrom, settingsOf, syncDeleteOf } from '../device-settings';
import type { HostCommands, IndexEntry } from '../host/commands';
import { isIndexEntry, type Arrivals } from '../transfers/agreement';
import { textOf } from '../payload';
import { PeerLogText, SHARED_GROUP_FOLDER } from '../protocol';
import type { DataChannelLike, KeyValueStorage } from '../seams';
import { acceptedPathOf, clipboardFrame, deleteFileFrame, isTargetFolder } from '../transfers/channel-messages';
import { deletionKey } from '../transfers/files';
import { mayUseFolder } from '../transfers/incoming';
import type { PartnerBook, RecentMarks, TransferEvents } from '../transfers/ports';
import { SubfolderGate } from '../transfers/subfolders';

export interface PartnerNoticesDeps {
  book: PartnerBook;
  events: TransferEvents;
  recent: RecentMarks;
  host: HostCommands;
  storage: KeyValueStorage;
  /** An open channel to the partner whose key is proven (connecting when needed). */
  connect(deviceKey: string): Promise<DataChannelLike>;
  /** Which partners take files in subfolders; without it none does. */
  subfolders?: SubfolderGate;
  /** Deletions that carry their tombstone go through the folder index. */
  arrivals?: Arrivals;
}

/** Moves the file into ".versions"; one that is not there (gone already) is fine. */
async function setAsideIfThere(setAside: (folder: string, name: string) => Promise<string>, folder: string, name: string): Promise<void> {
  try {
    await setAside(folder, name);
  } catch (error) {
    if (typeof error === 'string' && /No such file|os error 2\)/.test(error)) return;
    throw error;
  }
}

export class PartnerNotices {
  private readonly subfolders: SubfolderGate;

  constructor(private readonly deps: PartnerNoticesDeps) {
    this.subfolders = deps.subfolders ?? new SubfolderGate();
  }

  /** Sends one "clipboard-sync"; failures are logged, not thrown. */
  async sendClipboardText(deviceKey: string, text: string): Promise<void> {
    console.log(PeerLogText.sendingClipboard(deviceKey));
    try {
      (await this.deps.connect(deviceKey)).send(clipboardFrame(text));
    } catch (error) {
      console.error(PeerLogText.clipboardSendFailed, error);
    }
  }

  /** Sends one "delete_file" for the file at the relative path `name`; failures are logged, not thrown. */
  async sendDeleteNotification(deviceKey: string, name: string, targetFolder?: string, entry?: IndexEntry): Promise<void> {
    console.log(PeerLogText.sendingDelete(name, deviceKey));
    try {
      const channel = await this.deps.connect(deviceKey);
      if (this.subfolders.allows(channel, deviceKey, name)) channel.send(deleteFileFrame(name, targetFolder, entry));
    } catch (error) {
      console.error(PeerLogText.deleteSendFailed, error);
    }
  }

  /** A partner's clipboard text goes to the application as it came. */
  clipboard(deviceKey: string, message: Record<string, unknown>): void {
    console.log(PeerLogText.receivedClipboard(deviceKey));
    this.deps.events.clipboardReceived(deviceKey, textOf(message, 'text') ?? '');
  }

  /**
   * A partner deleted a file of its folder (or of the shared group): the copy here goes too,
   * unless deletions of that partner are not mirrored.
   */
  async deletion(deviceKey: string, message: Record<string, unknown>): Promise<void> {
    const { book, events, recent, host, storage } = this.deps;
    const { targetFolder } = message;
    const name = acceptedPathOf(message);
    if (name === undefined || !isTargetFolder(targetFolder)) {
      console.error(PeerLogText.badPeerName, { name: message.name, path: message.path, targetFolder });
      return;
    }
    if (!mayUseFolder(storage, deviceKey, targetFolder)) return;
    console.log(PeerLogText.receivedDelete(deviceKey, name));
    let enabled = true;
    try {
      enabled = syncDeleteOf(storage, deviceKey);
      // A partner this side only sends to changes nothing here, deletions included.
      if (enabled && !mayAcceptFrom(settingsOf(storage, deviceKey))) {
        console.log(PeerLogText.deletionFromSendOnly(name, deviceKey));
        return;
      }
    } catch (error) {
      console.error(PeerLogText.syncDeleteReadError(deviceKey), error);
    }
    if (!enabled) {
      console.log(PeerLogText.syncDeleteDisabled(deviceKey));
      return;
    }
    const folder = targetFolder === SHARED_GROUP_FOLDER ? SHARED_GROUP_FOLDER : book.folderOf(deviceKey);
    // Carried out on the partner's word: the scanner must not announce it again.
    recent.add(deletionKey(folder, name));
    const { entry } = message;
    if (this.deps.arrivals && isIndexEntry(entry) && entry.deleted === true && entry.path === name) {
      // Only the version the partner deleted goes, into ".versions"; a newer copy stays.
      try {
        if (await this.deps.arrivals.deletion(deviceKey, targetFolder, entry)) {
          console.log(PeerLogText.deletedRemotely(name, deviceKey));
          events.fileReceived();
        }
      } catch (error) {
        console.error(PeerLogText.deleteFailed, error);
      }
      return;
    }
    try {
      // A notice without its version cannot tell which copy it meant: where this side keeps
      // copies, the one here goes into ".versions" rather than away for good.
      if (this.deps.arrivals && host.setAside) await setAsideIfThere(host.setAside.bind(host), folder, name);
      else await host.deleteFile(folder, name);
      console.log(PeerLogText.deletedRemotely(name, deviceKey));
      events.fileReceived();
    } catch (error) {
      console.error(PeerLogText.deleteFailed, error);
    }
  }
}
