// Where peer connections plug into the engine. The signaling layer hands each partner's
// negotiation messages over (the partner identified by its device key), pairing says when a
// partner goes away, and the engine's sending operations go through here. Without peer
// connections (`noPeerConnections`), nothing is negotiated and nothing can be sent.
import type { OutgoingFile } from '../transfers/outgoing';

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
  /** Whether files from a partner are being stored into the folder and do not all have their names yet. */
  isLandingIn?(folder: string): boolean;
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
