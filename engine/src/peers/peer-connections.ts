// Where peer connections plug into the engine. The signaling layer hands each partner's
// negotiation messages over (the partner identified by its device key), pairing says when a
// partner goes away, and the engine's sending operations go through here. Without peer
// connections (`noPeerConnections`), nothing is negotiated and nothing can be sent.
import type { IdentityKey } from '../pairing/identity-key';
import type { Unreachable } from '../protocol';
import type { OutgoingFile, PathFile } from '../transfers/files';
import type { PartnerBook, RecentMarks, TransferEvents } from '../transfers/ports';
import type { IgnoredPath } from '../transfers/agreement';
import type { WatchedChanges } from '../host/watch-report';
import type { TransferStop, TransferType } from '../transfers/progress';
import type { SpeedLimits } from '../transfers/rate-limit';

/** What the engine gives its peer connections, where the program is composed. */
export interface PeerContext {
  book: PartnerBook;
  events: TransferEvents;
  recent: RecentMarks;
  /** Sends a signaling message to the partner (a hardware identifier reaches its current code). */
  signal(type: string, payload: unknown, deviceKey: string): void;
  /** Settles once the own identity key is known, or known to be unavailable. */
  identityKeyReady: Promise<unknown>;
  /** The own key pair for signing channel proofs; null until known or when unavailable. */
  identityKey(): IdentityKey | null;
  /** The identity key pinned for the partner at pairing, if any. */
  pinnedKey(deviceKey: string): string | undefined;
  /** The device code the partner sends under now, when known. */
  codeOf(deviceKey: string): string | undefined;
  /** This computer's own device key, which decides who yields when offers cross. */
  ownKey(): string;
  /** Whether (and why) a partner cannot be reached changed. */
  reachabilityChanged?(deviceKey: string): void;
  /** Whether the signaling server lists the partner as online now. */
  isOnline?(deviceKey: string): boolean;
  /** The paired partners' keys, for the shares of the folder index. */
  pairedKeys?(): string[];
}

export interface PeerConnections {
  /** An "offer" arrived from the partner; the description is the payload as it came. */
  handleOffer(deviceKey: string, description: unknown, senderCode: string): void | Promise<void>;
  /** An "answer" arrived from the partner. */
  handleAnswer(deviceKey: string, description: unknown): void | Promise<void>;
  /** A "candidate" arrived from the partner. */
  handleCandidate(deviceKey: string, candidate: unknown): void | Promise<void>;
  /** The partner unpaired this computer: forget its connection, channel and partial files. */
  cleanupPeer(deviceKey: string): void;
  /** This computer unpaired the partner: close and forget its connection and channel. */
  closePeer(deviceKey: string): void;
  /** Sends one file; rejects only when the partner is set to "receive_only" here. */
  sendFile(deviceKey: string, file: OutgoingFile, targetFolder?: string): Promise<void>;
  /** Sends one "clipboard-sync"; failures are logged, not thrown. */
  sendClipboardText(deviceKey: string, text: string): Promise<void>;
  /** Sends one "delete_file"; failures are logged, not thrown. */
  sendDeleteNotification(deviceKey: string, name: string, targetFolder?: string): Promise<void>;
  /** The ICE servers the signaling server offers now (none: it offers none), for connections made from now on. */
  useServerIceServers?(servers: RTCIceServer[]): void;
  /** Why the last attempt to reach the partner found no path, when known. */
  unreachable?(deviceKey: string): Unreachable | undefined;
  /** Offers the partner a move of its copy from `from` to the file's path; whether it moved it. */
  offerMove?(deviceKey: string, from: string, file: PathFile): Promise<boolean>;
  /** Whether files from a partner are being stored into the folder and do not all have their names yet. */
  isLandingIn?(folder: string): boolean;
  /** New speed limits, for the transfers in flight as well. */
  setSpeedLimits?(limits: SpeedLimits): void;
  /** The rate a transfer with the partner is held to now, in bytes a second (0: none). */
  transferLimit?(deviceKey: string, type: TransferType): number;
  /** The partner is online: the files it has not confirmed go on. */
  partnerPresent?(deviceKey: string): void;
  /** A person's Pause, Resume or Cancel of the transfer with the partner, on this side `type`; false when there is none to do it to. */
  stopTransfer?(deviceKey: string, type: Exclude<TransferType, null>, how: TransferStop): boolean;
  /** Takes the folders into the index and agrees them with every partner that keeps one; whether anything changed. */
  agreeFolders?(ignored?: IgnoredPath): Promise<boolean>;
  /** The partner is unpaired: the index forgets the folder pair (called while its folder is still known). */
  forgetPartner?(deviceKey: string): Promise<void>;
  /** The host's folder watch reports what changed: the next agreement scans just that. */
  folderChanges?(changes: WatchedChanges): void;
  /** Retention removes a file here only: the index keeps its removal from travelling. */
  expireFile?(folder: string, path: string): Promise<void>;
  /** Whether the partner's channel is open and the partner keeps a folder index (then the index decides what it gets). */
  keepsIndex?(deviceKey: string): boolean | undefined;
}

const NO_PEER_CONNECTIONS = 'Peer connections are not available';

export const noPeerConnections: PeerConnections = {
  handleOffer() {},
  handleAnswer() {},
  handleCandidate() {},
  cleanupPeer() {},
  closePeer() {},
  sendFile: () => Promise.reject(new Error(NO_PEER_CONNECTIONS)),
  sendClipboardText: async () => console.error(NO_PEER_CONNECTIONS),
  sendDeleteNotification: async () => console.error(NO_PEER_CONNECTIONS),
};
