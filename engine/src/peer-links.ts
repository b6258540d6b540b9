// Peer connections: one WebRTC connection and one data channel ("sync-channel") per partner,
// negotiated through the signaling server, reused while open, torn down on any failure. Every
// channel starts with the channel proof: each side sends its "auth" frame first, and until the
// partner's proof is verified against the key pinned at pairing, nothing of that channel
// reaches the protocol and nothing but the proof is sent on it.
import { clipboardFrame, deleteFileFrame } from './channel-messages';
import { checkProof, fingerprintOf, makeProof } from './channel-proof';
import type { SyncEngine } from './engine';
import type { HostCommands } from './host/commands';
import { IncomingTransfers } from './incoming';
import { OutgoingTransfers, type OutgoingFile } from './outgoing';
import type { PeerConnections } from './peer-connections';
import { CONNECT_CHECK_MS, CONNECT_CHECKS, DATA_CHANNEL_LABEL, MessageType, PeerLogText, PeerState } from './protocol';
import type { DataChannelLike, PeerConnectionLike, Seams } from './seams';

export interface PeerLinksDeps {
  host: HostCommands;
  seams: Seams;
  /** The ICE servers of every connection (the runtime setting of the program); none when absent. */
  iceServers?: RTCIceServer[] | Promise<RTCIceServer[]>;
}

/** A partner's data channel with the state of its proof. */
export interface PartnerChannel {
  channel: DataChannelLike;
  connection: PeerConnectionLike;
  /** The partner proved its key (or has none pinned, and is served unproven). */
  partnerProven: boolean;
  /** The partner's first frame is being checked; later frames wait in `held`. */
  checking: boolean;
  failed: boolean;
  /** This side's own proof has been sent (or cannot be: no identity key). */
  proofSent: boolean;
  opened: boolean;
  held: unknown[];
}

const FAILING_CONNECTION_STATES = new Set(['failed', 'closed', 'disconnected']);

export class PeerLinks implements PeerConnections {
  readonly peers = new Map<string, PeerConnectionLike>();
  readonly dataChannels = new Map<string, PartnerChannel>();
  readonly candidateQueue = new Map<string, RTCIceCandidateInit[]>();
  readonly incoming: IncomingTransfers;
  readonly outgoing: OutgoingTransfers;

  private iceServers: RTCIceServer[] = [];
  private readonly ready: Promise<unknown>;
  private readonly seams: Seams;

  constructor(private readonly engine: SyncEngine, deps: PeerLinksDeps) {
    this.seams = deps.seams;
    this.ready = Promise.resolve(deps.iceServers ?? []).then(
      (servers) => (this.iceServers = Array.isArray(servers) ? servers : []),
      () => undefined,
    );
    this.incoming = new IncomingTransfers(engine, deps.host, deps.seams.storage);
    this.outgoing = new OutgoingTransfers(engine, deps.host, deps.seams, this);
  }

  // ---- State ------------------------------------------------------------------------------

  stateOf(deviceKey: string): PeerState {
    const entry = this.dataChannels.get(deviceKey);
    if (entry && entry.channel.readyState === 'open') return this.isUsable(entry) ? PeerState.open : PeerState.proving;
    return this.peers.has(deviceKey) ? PeerState.connecting : PeerState.none;
  }

  /** Open, the partner proven, and this side's proof already on its way. */
  private isUsable(entry: PartnerChannel): boolean {
    return entry.channel.readyState === 'open' && entry.partnerProven && entry.proofSent && !entry.failed;
  }

  openChannel(deviceKey: string): DataChannelLike | undefined {
    const entry = this.dataChannels.get(deviceKey);
    return entry && this.isUsable(entry) ? entry.channel : undefined;
  }

  private isRegistered(deviceKey: string): boolean {
    return this.engine.getPairedDevices().has(deviceKey);
  }

  // ---- Connections ------------------------------------------------------------------------

  getOrCreatePeerConnection(deviceKey: string): PeerConnectionLike {
    const existing = this.peers.get(deviceKey);
    if (existing) return existing;
    console.log(PeerLogText.creatingConnection(deviceKey));
    const connection = this.seams.createPeerConnection({ iceServers: this.iceServers });
    const current = () => this.peers.get(deviceKey) === connection;
    connection.onicecandidate = (event) => {
      if (event.candidate && current()) this.engine.sendSignalingMessage(MessageType.candidate, event.candidate.toJSON(), deviceKey);
    };
    connection.ondatachannel = (event) => {
      if (!current()) return;
      console.log(PeerLogText.receivedChannel(deviceKey));
      this.setupDataChannel(deviceKey, event.channel, connection);
    };
    connection.onconnectionstatechange = () => {
      const state = connection.connectionState;
      console.log(PeerLogText.connectionState(deviceKey, state));
      if (current() && FAILING_CONNECTION_STATES.has(state)) this.cleanupPeer(deviceKey);
    };
    connection.oniceconnectionstatechange = () => {
      const state = connection.iceConnectionState;
      console.log(PeerLogText.iceState(deviceKey, state));
      if (current() && state === 'failed') this.cleanupPeer(deviceKey);
    };
    this.peers.set(deviceKey, connection);
    return connection;
  }

  setupDataChannel(deviceKey: string, channel: DataChannelLike, connection: PeerConnectionLike): void {
    channel.binaryType = 'arraybuffer';
    const entry: PartnerChannel = {
      channel,
      connection,
      partnerProven: this.engine.getPinnedKey(deviceKey) === undefined,
      checking: false,
      failed: false,
      proofSent: false,
      opened: false,
      held: [],
    };
    this.dataChannels.set(deviceKey, entry);
    channel.onopen = () => this.channelOpened(deviceKey, entry);
    channel.onmessage = (event) => this.channelFrame(deviceKey, entry, event.data);
    channel.onclose = () => {
      console.log(PeerLogText.channelClosed(deviceKey));
      if (this.dataChannels.get(deviceKey) === entry) this.cleanupPeer(deviceKey);
    };
    if (channel.readyState === 'open') this.channelOpened(deviceKey, entry);
  }

  private channelOpened(deviceKey: string, entry: PartnerChannel): void {
    if (entry.opened) return;
    entry.opened = true;
    console.log(PeerLogText.channelOpened(deviceKey));
    void this.sendProof(deviceKey, entry);
  }

  /** This side's "auth" frame, the first frame it sends on the channel. */
  private async sendProof(deviceKey: string, entry: PartnerChannel): Promise<void> {
    try {
      await this.engine.identityKeyReady;
      const key = this.engine.getIdentityKey();
      if (key) {
        const frame = await makeProof(this.seams.subtle, key, fingerprintOf(entry.connection.localDescription), fingerprintOf(entry.connection.remoteDescription));
        if (this.dataChannels.get(deviceKey) !== entry || entry.channel.readyState !== 'open') return;
        entry.channel.send(frame);
      }
      entry.proofSent = true;
    } catch (error) {
      console.error(PeerLogText.proofSendFailed, error);
    }
  }

  /** Frames are handled in arrival order; those before a verified proof are held, and dropped if it fails. */
  private channelFrame(deviceKey: string, entry: PartnerChannel, frame: unknown): void {
    if (this.dataChannels.get(deviceKey) !== entry || entry.failed) return;
    if (entry.partnerProven) {
      this.incoming.handleChannelMessage(deviceKey, frame);
      return;
    }
    if (entry.checking) {
      entry.held.push(frame);
      return;
    }
    entry.checking = true;
    void this.checkPartnerProof(deviceKey, entry, frame);
  }

  private async checkPartnerProof(deviceKey: string, entry: PartnerChannel, frame: unknown): Promise<void> {
    const pinnedKey = this.engine.getPinnedKey(deviceKey);
    const proven = pinnedKey !== undefined && await checkProof(
      this.seams.subtle,
      pinnedKey,
      frame,
      fingerprintOf(entry.connection.remoteDescription),
      fingerprintOf(entry.connection.localDescription),
    ).catch(() => false);
    if (this.dataChannels.get(deviceKey) !== entry) return;
    const held = entry.held;
    entry.held = [];
    entry.checking = false;
    if (!proven) {
      entry.failed = true;
      console.error(PeerLogText.authFailed(deviceKey));
      this.cleanupPeer(deviceKey);
      return;
    }
    entry.partnerProven = true;
    for (const heldFrame of held) this.incoming.handleChannelMessage(deviceKey, heldFrame);
  }

  /** Resolves with the partner's open channel once its partner is proven; connects when needed. */
  async connectToPeer(deviceKey: string): Promise<DataChannelLike> {
    await this.ready;
    const existing = this.dataChannels.get(deviceKey);
    if (existing && this.isUsable(existing)) return existing.channel;
    // A channel that is open and still proving is waited for, not torn down.
    if (!existing || existing.channel.readyState !== 'open' || existing.failed) {
      this.cleanupPeer(deviceKey);
      const connection = this.getOrCreatePeerConnection(deviceKey);
      this.setupDataChannel(deviceKey, connection.createDataChannel(DATA_CHANNEL_LABEL), connection);
      const offer = await connection.createOffer();
      await connection.setLocalDescription(offer);
      if (this.peers.get(deviceKey) === connection) {
        this.engine.sendSignalingMessage(MessageType.offer, { type: offer.type, sdp: offer.sdp }, deviceKey);
      }
    }
    return this.waitForChannel(deviceKey);
  }

  /** Looks every 100 ms at the partner's current channel; fails after the 101st look. */
  private waitForChannel(deviceKey: string): Promise<DataChannelLike> {
    return new Promise((resolve, reject) => {
      let checks = 0;
      const check = () => {
        const channel = this.openChannel(deviceKey);
        if (channel) resolve(channel);
        else if (++checks >= CONNECT_CHECKS) reject(new Error(PeerLogText.connectTimeout));
        else this.seams.timers.setTimeout(check, CONNECT_CHECK_MS);
      };
      this.seams.timers.setTimeout(check, CONNECT_CHECK_MS);
    });
  }

  // ---- Signaling ----------------------------------------------------------------------------

  async handleOffer(deviceKey: string, description: unknown): Promise<void> {
    if (!this.isRegistered(deviceKey)) return;
    await this.ready;
    this.cleanupPeer(deviceKey);
    const connection = this.getOrCreatePeerConnection(deviceKey);
    await connection.setRemoteDescription(description as RTCSessionDescriptionInit);
    const answer = await connection.createAnswer();
    await connection.setLocalDescription(answer);
    if (this.peers.get(deviceKey) !== connection) return;
    this.engine.sendSignalingMessage(MessageType.answer, { type: answer.type, sdp: answer.sdp }, deviceKey);
    await this.processQueuedCandidates(deviceKey);
  }

  async handleAnswer(deviceKey: string, description: unknown): Promise<void> {
    if (!this.isRegistered(deviceKey)) return;
    await this.ready;
    const connection = this.peers.get(deviceKey);
    if (!connection) return;
    await connection.setRemoteDescription(description as RTCSessionDescriptionInit);
    await this.processQueuedCandidates(deviceKey);
  }

  async handleCandidate(deviceKey: string, candidate: unknown): Promise<void> {
    if (!this.isRegistered(deviceKey)) return;
    await this.ready;
    const connection = this.getOrCreatePeerConnection(deviceKey);
    if (connection.remoteDescription) {
      try {
        await connection.addIceCandidate(candidate as RTCIceCandidateInit);
      } catch (error) {
        console.error(PeerLogText.candidateError, error);
      }
      return;
    }
    const queue = this.candidateQueue.get(deviceKey) ?? [];
    queue.push(candidate as RTCIceCandidateInit);
    this.candidateQueue.set(deviceKey, queue);
    console.log(PeerLogText.candidateQueued(deviceKey));
  }

  async processQueuedCandidates(deviceKey: string): Promise<void> {
    const connection = this.peers.get(deviceKey);
    if (!connection) return;
    const queue = this.candidateQueue.get(deviceKey);
    if (!queue || queue.length === 0) return;
    console.log(PeerLogText.processingQueued(queue.length, deviceKey));
    while (queue.length > 0) {
      const candidate = queue.shift()!;
      try {
        await connection.addIceCandidate(candidate);
      } catch (error) {
        console.error(PeerLogText.queuedCandidateError, error);
      }
    }
  }

  // ---- Tearing down -------------------------------------------------------------------------

  /** Forgets everything about the partner's connection; the closing it causes starts no second clean-up. */
  cleanupPeer(deviceKey: string): void {
    console.log(PeerLogText.cleaningUp(deviceKey));
    this.engine.onProgress?.(deviceKey, 0, null);
    this.incoming.dropPartner(deviceKey);
    this.closePeer(deviceKey);
  }

  /** Closes and forgets the partner's connection, channel and queued candidates. */
  closePeer(deviceKey: string): void {
    const connection = this.peers.get(deviceKey);
    this.peers.delete(deviceKey);
    try {
      connection?.close();
    } catch {
      // Already closed.
    }
    const entry = this.dataChannels.get(deviceKey);
    this.dataChannels.delete(deviceKey);
    try {
      entry?.channel.close();
    } catch {
      // Already closed.
    }
    this.candidateQueue.delete(deviceKey);
  }

  // ---- Messages -------------------------------------------------------------------------------

  sendFile(deviceKey: string, file: OutgoingFile, targetFolder?: string): Promise<void> {
    return this.outgoing.sendFile(deviceKey, file, targetFolder);
  }

  async sendClipboardText(deviceKey: string, text: string): Promise<void> {
    console.log(PeerLogText.sendingClipboard(deviceKey));
    try {
      (await this.connectToPeer(deviceKey)).send(clipboardFrame(text));
    } catch (error) {
      console.error(PeerLogText.clipboardSendFailed, error);
    }
  }

  async sendDeleteNotification(deviceKey: string, name: string, targetFolder?: string): Promise<void> {
    console.log(PeerLogText.sendingDelete(name, deviceKey));
    try {
      (await this.connectToPeer(deviceKey)).send(deleteFileFrame(name, targetFolder));
    } catch (error) {
      console.error(PeerLogText.deleteSendFailed, error);
    }
  }
}

/** The factory the engine takes: peer connections with the given host, seams and ICE servers. */
export function peerLinks(deps: PeerLinksDeps): (engine: SyncEngine) => PeerLinks {
  return (engine) => new PeerLinks(engine, deps);
}
