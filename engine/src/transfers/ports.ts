// What the transfers receive from the program instead of the engine: who the partners are, and
// where their events go. Both are built where the program is composed (engine.ts), so that
// nothing in transfers/ reaches back up into the engine.
import type { DataChannelLike } from '../seams';
import type { DirectPair } from './direct-road';
import type { TransferEndCallback } from './endings';
import type { DeliveryCallback, TransferDetail, TransferType } from './progress';

/** The paired partners as the transfers see them: built from the registry and the device folders. */
export interface PartnerBook {
  isPaired(deviceKey: string): boolean;
  /** The name the partner was paired under, else its key: what the user is told. */
  nameOf(deviceKey: string): string;
  /** The folder the partner's files live in: its custom folder, else its own folder. */
  folderOf(deviceKey: string): string;
  /** This computer's name. */
  ownName(): string;
}

/**
 * The one sink of transfer events: the application's callbacks as they are set when each event
 * happens.
 */
export interface TransferEvents {
  progress(deviceKey: string, percent: number, type: TransferType, detail?: TransferDetail): void;
  delivered: DeliveryCallback;
  /** A file landed or was deleted on a partner's word: the folders changed. */
  fileReceived(): void;
  /** Tells the user why a transfer failed; false when nobody listens (the sender then raises an alert). */
  error(message: string): boolean;
  clipboardReceived(deviceKey: string, text: string): void;
  /** A transfer ended, whichever way: one report per transfer, for the history. */
  ended: TransferEndCallback;
}

/** Marks a file or deletion key as just processed, so that the scanner leaves it alone a while. */
export interface RecentMarks {
  add(key: string): void;
}

/** What the receiving side needs of a partner's link: its open channel, and the pair the direct road would take. */
export interface ReceiverLinks {
  openChannel(deviceKey: string): DataChannelLike | undefined;
  /** The connection's selected candidate pair when it allows the direct road. */
  pairOf?(deviceKey: string): Promise<DirectPair | undefined>;
}
