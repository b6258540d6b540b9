// Where peer connections plug into the engine. The signaling layer hands each partner's
// negotiation messages over (the partner identified by its device key), and pairing says when
// a partner goes away. Until peer connections exist, nothing happens.

export interface PeerConnections {
  /** An "offer" arrived from the partner; the description is the payload as it came. */
  handleOffer(deviceKey: string, description: unknown): void | Promise<void>;
  /** An "answer" arrived from the partner. */
  handleAnswer(deviceKey: string, description: unknown): void | Promise<void>;
  /** A "candidate" arrived from the partner. */
  handleCandidate(deviceKey: string, candidate: unknown): void | Promise<void>;
  /** The partner unpaired this computer: forget its connection, channel and partial files. */
  cleanupPeer(deviceKey: string): void;
  /** This computer unpaired the partner: close and forget its connection and channel. */
  closePeer(deviceKey: string): void;
}

export const noPeerConnections: PeerConnections = {
  handleOffer() {},
  handleAnswer() {},
  handleCandidate() {},
  cleanupPeer() {},
  closePeer() {},
};
