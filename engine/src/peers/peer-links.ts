// Peer connections: one WebRTC connection and one data channel ("sync-channel") per partner,
// negotiated through the signaling server, reused while open, torn down on any failure. Every
// channel starts with the channel proof: each side sends its "auth" frame first, and until the
// partner's proof is verified against the key pinned at pairing, nothing of that channel
// reaches the protocol and nothing but the proof is sent on it. A channel that has not proven
// itself within ten seconds of opening is closed. The link to each partner has one named state
// (idle, offering, answering, proving, open), changed only by `transition`, which also wakes
// whoever waits for the channel. Offers that cross are settled as in perfect negotiation: the
// polite side (the smaller device key) drops its own attempt and answers; the other ignores the
// partner's offer. A connection that loses its path after its channel opened is not torn down
// but repaired by an ICE restart on the same connection (see ice-servers.ts for who starts it
// and when): its channel, and the proof of that channel, live on.
import type { HostCommands } from '../host/commands';
import { CONNECT_CHECK_MS, CONNECT_CHECKS, DATA_CHANNEL_LABEL, LinkState, MessageType, PeerLogText, PROVING_DEADLINE_MS, RESTART_DEADLINE_MS, ICE_DISCONNECTED_GRACE_MS, POLITE_RESTART_WAIT_MS, type Unreachable } from '../protocol';
import type { DataChannelLike, PeerConnectionLike, Seams, Timers } from '../seams';
import type { BundleReceiver } from '../transfers/bundles';
import { DirectLinks, directPairOfConnection, type DirectHost, type DirectPair } from '../transfers/direct-road';
import type { OutgoingFile, PathFile } from '../transfers/files';
import type { IncomingTransfers } from '../transfers/incoming';
import { announcesIndex, announcesPaths } from '../transfers/channel-messages';
import { Agreement, type IgnoredPath } from '../transfers/agreement';
import type { WatchedChanges } from '../host/watch-report';
import { OutgoingTransfers } from '../transfers/outgoing';
import type { TransferStop, TransferType } from '../transfers/progress';
import { readSpeedLimits, SpeedLimiter, type SpeedLimits } from '../transfers/rate-limit';
import { SubfolderGate } from '../transfers/subfolders';
import { Moves } from '../transfers/moves';
import type { ChannelRouter } from './channel-router';
import { checkProof, fingerprintOf, makeProof } from './channel-proof';
import { connectionIceServers, isRelayedPair, isRestartOffer, offersRelay, pathState, restartDelay, unreachableReason } from './ice-servers';
import type { PartnerNotices } from './partner-notices';
import type { PeerConnections, PeerContext } from './peer-connections';
import { receivingSide } from './receiving-side';

export interface PeerLinksDeps {
  host: HostCommands;
  seams: Seams;
  /** The ICE servers of every connection (the runtime setting of the program); none when absent. */
  iceServers?: RTCIceServer[] | Promise<RTCIceServer[]>;
  /** The host's direct link for file bytes; without it every file takes the channel. */
  direct?: DirectHost;
  /** Files smaller than this take the channel even where the direct road is open (the runtime setting). */
  directMinBytes?: number | Promise<number | undefined>;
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
  /** The partner's device code this channel was negotiated with. */
  partnerCode: string;
  /** The partner's proof said that it takes files in subfolders. */
  partnerPaths?: boolean;
  /** The partner's proof said that it keeps a folder index and exchanges it. */
  partnerIndex?: boolean;
}

/** A connection's repair after it lost its path: the pending restart, and the deadline of one under way. */
/** A send waits for a repair this long at most: the longest wait before a restart, and the restart's deadline. */
const REPAIR_WAIT_MS = ICE_DISCONNECTED_GRACE_MS + POLITE_RESTART_WAIT_MS + RESTART_DEADLINE_MS + 1000;
const REPAIR_POLL_MS = 250;

interface Repair {
  timer?: ReturnType<Timers['setTimeout']>;
  deadline?: ReturnType<Timers['setTimeout']>;
  /** This side's restart offer waits for its answer. */
  offering: boolean;
}

export class PeerLinks implements PeerConnections {
  readonly peers = new Map<string, PeerConnectionLike>();
  readonly dataChannels = new Map<string, PartnerChannel>();
  readonly candidateQueue = new Map<string, RTCIceCandidateInit[]>();
  /** The link to each partner; a partner without an entry is idle. */
  private readonly links = new Map<string, LinkState>();
  /** Callers waiting for a partner's channel; each is woken on every change of that link. */
  private readonly waiters = new Map<string, Set<() => void>>();
  /** When the current offer or answer of each partner started. */
  private readonly attemptStarted = new Map<string, number>();
  /** The partner's device code each connection was negotiated with. */
  private readonly connectionCodes = new WeakMap<PeerConnectionLike, string>();
  readonly incoming: IncomingTransfers;
  readonly outgoing: OutgoingTransfers;
  /** Runs of small files that come together over one direct link; none without the host's link. */
  readonly bundles?: BundleReceiver;
  readonly notices: PartnerNotices;
  /** Move notices, sent and received. */
  readonly moves: Moves;
  /** Folder agreement with partners that keep an index; none where the host keeps none. */
  readonly agreement?: Agreement;
  /** Hands every frame of a proven channel to its owner. */
  readonly router: ChannelRouter;
  /** The speed limits: the data channel's pacing, the partners' download limits, and the host's links told of changes. */
  readonly limits: SpeedLimiter;

  private iceServers: RTCIceServer[] = [];
  /** The newest list the signaling server handed out. */
  private serverIceServers: RTCIceServer[] = [];
  private readonly repairs = new WeakMap<PeerConnectionLike, Repair>();
  /** Partners whose connection's selected pair goes through a relay. */
  private readonly relayed = new Set<string>();
  /** Whether each connection was offered a relay, and the error codes its relays answered with. */
  private readonly relayOf = new WeakMap<PeerConnectionLike, { offered: boolean; errors: number[] }>();
  /** Why each partner's last attempt found no path. */
  private readonly unreachableWhy = new Map<string, Unreachable>();
  private readonly ready: Promise<unknown>;
  private readonly seams: Seams;

  constructor(private readonly context: PeerContext, deps: PeerLinksDeps) {
    this.seams = deps.seams;
    this.ready = Promise.resolve(deps.iceServers ?? []).then(
      (servers) => (this.iceServers = Array.isArray(servers) ? servers : []),
      () => undefined,
    );
    const { book, recent } = context;
    // A channel transfer over a relayed pair is reported as taking the relay.
    const events: PeerContext['events'] = {
      ...context.events,
      progress: (deviceKey, percent, type, detail) => context.events.progress(deviceKey, percent, type,
        detail && detail.road !== 'direct' && this.relayed.has(deviceKey) ? { ...detail, road: 'relay' } : detail),
      ended: (end) => {
        this.agreement?.transferEnded(end);
        context.events.ended(end.road !== 'direct' && this.relayed.has(end.deviceKey) ? { ...end, road: 'relay' } : end);
      },
    };
    const { host, seams } = deps;
    const rates = deps.direct?.setRates?.bind(deps.direct);
    this.limits = new SpeedLimiter(seams.timers, readSpeedLimits(seams.storage), rates && { setRates: rates });
    const limits = this.limits;
    const direct = deps.direct && new DirectLinks(deps.direct, deps.directMinBytes);
    const links = { openChannel: (deviceKey: string) => this.openChannel(deviceKey), pairOf: (deviceKey: string) => this.pairOf(deviceKey) };
    // One gate for files and deletion notices, so that the log tells of a partner once per channel.
    const subfolders = new SubfolderGate((channel) => this.understandsPaths(channel));
    this.outgoing = new OutgoingTransfers({ book, events, recent, host, seams, channels: this, direct, subfolders, limits });
    const connect = (deviceKey: string) => this.connectToPeer(deviceKey);
    this.agreement = host.index && new Agreement({
      index: host.index, book, storage: seams.storage,
      self: () => context.ownKey(),
      partners: () => context.pairedKeys?.() ?? [],
      indexChannel: (deviceKey) => this.indexChannel(deviceKey),
      isOnline: (deviceKey) => context.isOnline?.(deviceKey) ?? false,
      hasChannel: (deviceKey) => this.openChannel(deviceKey) !== undefined || this.attemptUnderWay(deviceKey),
      connect: (deviceKey) => this.connectToPeer(deviceKey),
      isLandingIn: (folder) => this.isLandingIn(folder),
      sendFile: (deviceKey, file, targetFolder) => this.outgoing.sendFile(deviceKey, file, targetFolder),
      isSending: (deviceKey, targetFolder, path) => this.outgoing.isSending(deviceKey, targetFolder, path),
      sendDeletion: (deviceKey, name, targetFolder, entry) => this.notices.sendDeleteNotification(deviceKey, name, targetFolder, entry),
      offerMove: (deviceKey, from, file, tombstone) => this.moves.offerMove(deviceKey, from, file, tombstone),
      now: () => seams.timers.now(),
    }, { moveFile: (...args) => host.moveFile(...args) });
    this.moves = new Moves({
      book, events, recent, host, storage: seams.storage, timers: seams.timers, random: seams.random, links, connect, subfolders, arrivals: this.agreement,
    });
    ({ incoming: this.incoming, bundles: this.bundles, notices: this.notices, router: this.router } = receivingSide({
      book, events, recent, host, storage: seams.storage, links, direct, sender: this.outgoing, connect, subfolders, moves: this.moves, limits,
      agreement: this.agreement,
    }));
  }

  // ---- State ------------------------------------------------------------------------------

  stateOf(deviceKey: string): LinkState {
    return this.links.get(deviceKey) ?? LinkState.idle;
  }

  /** The one place where a link changes state; a channel entering "proving" gets its deadline. */
  private transition(deviceKey: string, state: LinkState, entry?: PartnerChannel): void {
    if (state === LinkState.idle) this.links.delete(deviceKey);
    else this.links.set(deviceKey, state);
    if (state === LinkState.offering || state === LinkState.answering) this.attemptStarted.set(deviceKey, this.seams.timers.now());
    if (state === LinkState.proving && entry) {
      this.seams.timers.setTimeout(() => this.provingDeadline(deviceKey, entry), PROVING_DEADLINE_MS);
    }
    for (const wake of [...(this.waiters.get(deviceKey) ?? [])]) wake();
    // The partner is back: the files it has not confirmed go on, and so does the index exchange.
    if (state === LinkState.open) {
      void this.outgoing.partnerBack(deviceKey).catch((error) => console.error(PeerLogText.sendFailed, error));
      void this.agreement?.partnerBack(deviceKey).catch((error) => console.error(PeerLogText.indexSendFailed(deviceKey), error));
    }
  }

  /** A channel becomes "open" once the partner is proven and this side's proof is on its way. */
  private updateChannelState(deviceKey: string, entry: PartnerChannel): void {
    if (this.dataChannels.get(deviceKey) !== entry || !entry.opened) return;
    const state = this.isUsable(entry) ? LinkState.open : LinkState.proving;
    if (this.stateOf(deviceKey) === state) return;
    this.transition(deviceKey, state, entry);
    // A partner hears of no limit as of none: it forgot the last one with its last channel.
    if (state === LinkState.open && this.limits.current.download > 0) this.announceLimits(entry.channel);
  }

  private provingDeadline(deviceKey: string, entry: PartnerChannel): void {
    if (this.dataChannels.get(deviceKey) !== entry || this.isUsable(entry)) return;
    entry.failed = true;
    console.error(PeerLogText.authFailed(deviceKey));
    this.cleanupPeer(deviceKey);
  }

  /** Open, the partner proven, and this side's proof already on its way. */
  private isUsable(entry: PartnerChannel): boolean {
    return entry.channel.readyState === 'open' && entry.partnerProven && entry.proofSent && !entry.failed;
  }

  /** Tells the partner of the channel this side's download limit. */
  private announceLimits(channel: DataChannelLike): void {
    try {
      channel.send(this.limits.announcement());
    } catch (error) {
      console.error(PeerLogText.limitsSendFailed, error);
    }
  }

  setSpeedLimits(limits: SpeedLimits): void {
    const before = this.limits.current.download;
    this.limits.set(limits);
    if (this.limits.current.download === before) return;
    for (const deviceKey of this.dataChannels.keys()) {
      const channel = this.openChannel(deviceKey);
      if (channel) this.announceLimits(channel);
    }
  }

  transferLimit(deviceKey: string, type: TransferType): number {
    return this.limits.limitFor(deviceKey, type);
  }

  dropPeer(deviceKey: string): void {
    this.cleanupPeer(deviceKey);
  }

  isOnline(deviceKey: string): boolean {
    return this.context.isOnline?.(deviceKey) ?? false;
  }

  /** The partner is online: the files it has not confirmed go on (connecting for them). */
  partnerPresent(deviceKey: string): void {
    void this.outgoing.partnerBack(deviceKey).catch((error) => console.error(PeerLogText.sendFailed, error));
  }

  /** The partner connection's selected candidate pair, when it allows the direct road. */
  pairOf(deviceKey: string): Promise<DirectPair | undefined> {
    return directPairOfConnection(this.openChannel(deviceKey) ? this.dataChannels.get(deviceKey)?.connection : undefined);
  }

  /** The partner's open channel, when the partner proved that it keeps a folder index. */
  indexChannel(deviceKey: string): DataChannelLike | undefined {
    const entry = this.dataChannels.get(deviceKey);
    return entry && entry.partnerIndex === true && this.isUsable(entry) ? entry.channel : undefined;
  }

  keepsIndex(deviceKey: string): boolean | undefined {
    if (!this.agreement) return false;
    const entry = this.dataChannels.get(deviceKey);
    if (!entry || !this.isUsable(entry)) return undefined;
    return entry.partnerIndex === true;
  }

  expireFile(folder: string, path: string): Promise<void> {
    return this.agreement?.expire(folder, path) ?? Promise.resolve();
  }

  agreeFolders(ignored?: IgnoredPath): Promise<boolean> {
    return this.agreement?.refresh(ignored) ?? Promise.resolve(false);
  }

  forgetPartner(deviceKey: string): Promise<void> {
    return this.agreement?.forget(deviceKey) ?? Promise.resolve();
  }

  folderChanges(changes: WatchedChanges): void {
    this.agreement?.folderChanges(changes);
  }

  understandsPaths(channel: DataChannelLike): boolean {
    for (const entry of this.dataChannels.values()) if (entry.channel === channel) return entry.partnerPaths === true;
    return false;
  }

  openChannel(deviceKey: string): DataChannelLike | undefined {
    const entry = this.dataChannels.get(deviceKey);
    return entry && this.isUsable(entry) ? entry.channel : undefined;
  }

  private isRegistered(deviceKey: string): boolean {
    return this.context.book.isPaired(deviceKey);
  }

  // ---- Connections ------------------------------------------------------------------------

  getOrCreatePeerConnection(deviceKey: string): PeerConnectionLike {
    const existing = this.peers.get(deviceKey);
    if (existing) return existing;
    console.log(PeerLogText.creatingConnection(deviceKey));
    const iceServers = connectionIceServers(this.iceServers, this.serverIceServers);
    const connection = this.seams.createPeerConnection({ iceServers });
    const current = () => this.peers.get(deviceKey) === connection;
    const relay = { offered: offersRelay(iceServers), errors: [] as number[] };
    this.relayOf.set(connection, relay);
    connection.onicecandidateerror = (event) => {
      if (/^turns?:/.test(event.url ?? '') && typeof event.errorCode === 'number') relay.errors.push(event.errorCode);
    };
    connection.onicecandidate = (event) => {
      if (event.candidate && current()) this.context.signal(MessageType.candidate, event.candidate.toJSON(), deviceKey);
    };
    connection.ondatachannel = (event) => {
      if (!current()) return;
      console.log(PeerLogText.receivedChannel(deviceKey));
      this.setupDataChannel(deviceKey, event.channel, connection);
    };
    connection.onconnectionstatechange = () => {
      console.log(PeerLogText.connectionState(deviceKey, connection.connectionState));
      if (current()) this.pathChanged(deviceKey, connection);
    };
    connection.oniceconnectionstatechange = () => {
      console.log(PeerLogText.iceState(deviceKey, connection.iceConnectionState));
      if (current()) this.pathChanged(deviceKey, connection);
    };
    this.peers.set(deviceKey, connection);
    this.connectionCodes.set(connection, this.context.codeOf(deviceKey) || deviceKey);
    return connection;
  }

  setupDataChannel(deviceKey: string, channel: DataChannelLike, connection: PeerConnectionLike): void {
    channel.binaryType = 'arraybuffer';
    const entry: PartnerChannel = {
      channel,
      connection,
      partnerProven: this.context.pinnedKey(deviceKey) === undefined,
      checking: false,
      failed: false,
      proofSent: false,
      opened: false,
      held: [],
      partnerCode: this.connectionCodes.get(connection) ?? deviceKey,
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
    this.setUnreachable(deviceKey, undefined);
    this.updateChannelState(deviceKey, entry);
    void this.sendProof(deviceKey, entry);
  }

  /** This side's "auth" frame, the first frame it sends on the channel. */
  private async sendProof(deviceKey: string, entry: PartnerChannel): Promise<void> {
    try {
      await this.context.identityKeyReady;
      const key = this.context.identityKey();
      if (key) {
        const frame = await makeProof(this.seams.subtle, key, fingerprintOf(entry.connection.localDescription), fingerprintOf(entry.connection.remoteDescription), this.agreement !== undefined);
        if (this.dataChannels.get(deviceKey) !== entry || entry.channel.readyState !== 'open') return;
        entry.channel.send(frame);
      }
      entry.proofSent = true;
      this.updateChannelState(deviceKey, entry);
    } catch (error) {
      console.error(PeerLogText.proofSendFailed, error);
    }
  }

  /** Frames are handled in arrival order; those before a verified proof are held, and dropped if it fails. */
  private channelFrame(deviceKey: string, entry: PartnerChannel, frame: unknown): void {
    if (this.dataChannels.get(deviceKey) !== entry || entry.failed) return;
    if (entry.partnerProven) {
      this.router.receive(deviceKey, frame);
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
    const pinnedKey = this.context.pinnedKey(deviceKey);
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
    entry.partnerPaths = announcesPaths(frame);
    entry.partnerIndex = announcesIndex(frame);
    for (const heldFrame of held) this.router.receive(deviceKey, heldFrame);
    this.updateChannelState(deviceKey, entry);
  }

  /** Resolves with the partner's open channel once its partner is proven; connects when needed. */
  async connectToPeer(deviceKey: string): Promise<DataChannelLike> {
    await this.ready;
    const existing = this.dataChannels.get(deviceKey);
    if (existing && this.isUsable(existing)) {
      if (!this.pathLost(existing.connection)) return existing.channel;
      // Its path is lost, and the partner's program may have ended: what is sent into it now
      // could vanish. The next send waits for the repair, or for the new connection after it.
      await this.repairSettled(deviceKey, existing.connection);
      return this.connectToPeer(deviceKey);
    }
    // A channel that is open and still proving is waited for, not torn down.
    if (this.attemptUnderWay(deviceKey) || (existing && existing.channel.readyState === 'open' && !existing.failed)) {
      return this.waitForChannel(deviceKey);
    }
    this.cleanupPeer(deviceKey);
    const connection = this.getOrCreatePeerConnection(deviceKey);
    this.setupDataChannel(deviceKey, connection.createDataChannel(DATA_CHANNEL_LABEL), connection);
    this.transition(deviceKey, LinkState.offering);
    // The deadline runs from here: a connection closed while its offer is made (the partner's
    // crossing offer won) never settles that offer, and must not hold the caller beyond it.
    const waiting = this.waitForChannel(deviceKey);
    waiting.catch(() => undefined);
    await Promise.race([this.sendOffer(deviceKey, connection), waiting]);
    return waiting;
  }

  /** Makes the offer and sends it while the connection is still the partner's current one. */
  private async sendOffer(deviceKey: string, connection: PeerConnectionLike): Promise<void> {
    const offer = await connection.createOffer();
    await connection.setLocalDescription(offer);
    if (this.peers.get(deviceKey) === connection) {
      this.context.signal(MessageType.offer, { type: offer.type, sdp: offer.sdp }, deviceKey);
    }
  }

  /** Resolves with the partner's channel when its link opens; fails after about 10.1 seconds. */
  private waitForChannel(deviceKey: string): Promise<DataChannelLike> {
    return new Promise((resolve, reject) => {
      const waiters = this.waiters.get(deviceKey) ?? new Set<() => void>();
      this.waiters.set(deviceKey, waiters);
      const stop = () => {
        waiters.delete(wake);
        if (waiters.size === 0 && this.waiters.get(deviceKey) === waiters) this.waiters.delete(deviceKey);
        this.seams.timers.clearTimeout(deadline);
      };
      const wake = () => {
        const channel = this.openChannel(deviceKey);
        if (!channel) return;
        stop();
        resolve(channel);
      };
      const deadline = this.seams.timers.setTimeout(() => {
        stop();
        // The attempt that was waited for is spent: the next caller starts a new one.
        this.attemptStarted.delete(deviceKey);
        const connection = this.peers.get(deviceKey);
        if (connection) this.noPath(deviceKey, connection);
        reject(new Error(PeerLogText.connectTimeout));
      }, CONNECT_CHECK_MS * CONNECT_CHECKS);
      waiters.add(wake);
      wake();
    });
  }

  /**
   * An own offer or an answer to the partner's, started within the connect time-out, is waited
   * for rather than replaced: replacing it would undo the answer that settled crossing offers.
   */
  private attemptUnderWay(deviceKey: string): boolean {
    const state = this.stateOf(deviceKey);
    if (state !== LinkState.offering && state !== LinkState.answering) return false;
    const started = this.attemptStarted.get(deviceKey);
    return started !== undefined && this.seams.timers.now() - started < CONNECT_CHECK_MS * CONNECT_CHECKS;
  }

  /** This side yields when crossing offers meet: it has the smaller device key, and the partner proves a key. */
  private isPolite(deviceKey: string): boolean {
    if (this.context.pinnedKey(deviceKey) === undefined) return false;
    return this.context.ownKey() < deviceKey;
  }

  /** Takes the signaling server's newest list for the connections made from now on. */
  useServerIceServers(servers: RTCIceServer[]): void {
    this.serverIceServers = servers;
  }

  // ---- Repairing a lost path ------------------------------------------------------------------

  /** A closed connection is torn down; one that lost its path after its channel opened is repaired. */
  private pathChanged(deviceKey: string, connection: PeerConnectionLike): void {
    const state = pathState(connection.connectionState, connection.iceConnectionState);
    if (state === 'closed') return this.cleanupPeer(deviceKey);
    const repair = this.repairs.get(connection);
    const delay = restartDelay(state, this.yieldsRestart(deviceKey));
    if (delay === undefined) {
      if (state === 'connected') void this.noteRoad(deviceKey, connection);
      if (state === 'connected' && repair) this.endRepair(connection, repair);
      return;
    }
    if (this.dataChannels.get(deviceKey)?.connection !== connection || !this.dataChannels.get(deviceKey)?.opened) {
      // Never had a path: nothing to repair.
      if (state === 'failed') {
        this.noPath(deviceKey, connection);
        this.cleanupPeer(deviceKey);
      }
      return;
    }
    const entry = repair ?? { offering: false };
    this.repairs.set(connection, entry);
    if (entry.timer !== undefined || entry.offering) return;
    entry.timer = this.seams.timers.setTimeout(() => {
      entry.timer = undefined;
      const now = pathState(connection.connectionState, connection.iceConnectionState);
      if (this.peers.get(deviceKey) === connection && (now === 'failed' || now === 'disconnected')) void this.restartIce(deviceKey, connection, now);
    }, delay);
  }

  /** An attempt found no path: why, when that is known, for the partner's card and the log. */
  private noPath(deviceKey: string, connection: PeerConnectionLike): void {
    const relay = this.relayOf.get(connection);
    const why = relay && unreachableReason(relay.offered, relay.errors);
    if (why && this.unreachableWhy.get(deviceKey) !== why) console.warn(PeerLogText.unreachable(deviceKey, why));
    this.setUnreachable(deviceKey, why);
  }

  private setUnreachable(deviceKey: string, why: Unreachable | undefined): void {
    if (this.unreachableWhy.get(deviceKey) === why) return;
    if (why) this.unreachableWhy.set(deviceKey, why);
    else this.unreachableWhy.delete(deviceKey);
    this.context.reachabilityChanged?.(deviceKey);
  }

  unreachable(deviceKey: string): Unreachable | undefined {
    return this.unreachableWhy.get(deviceKey);
  }

  /** Whether the connection's path now goes through a relay, from its statistics. */
  private async noteRoad(deviceKey: string, connection: PeerConnectionLike): Promise<void> {
    const stats: Record<string, unknown>[] = [];
    try {
      (await connection.getStats?.())?.forEach((stat) => stats.push(stat as Record<string, unknown>));
    } catch {
      return;
    }
    if (this.peers.get(deviceKey) !== connection) return;
    if (isRelayedPair(stats)) this.relayed.add(deviceKey);
    else this.relayed.delete(deviceKey);
  }

  /** Offers an ICE restart on the connection; without a path again by the deadline, it is torn down. */
  private async restartIce(deviceKey: string, connection: PeerConnectionLike, state: string): Promise<void> {
    const repair = this.repairs.get(connection) ?? { offering: false };
    this.repairs.set(connection, repair);
    console.warn(PeerLogText.iceRestart(deviceKey, state));
    this.armRestartDeadline(deviceKey, connection, repair);
    repair.offering = true;
    try {
      const offer = await connection.createOffer({ iceRestart: true });
      await connection.setLocalDescription(offer);
      if (this.peers.get(deviceKey) !== connection) return;
      this.context.signal(MessageType.offer, { type: offer.type, sdp: offer.sdp, restart: true }, deviceKey);
    } catch (error) {
      repair.offering = false;
      console.error(PeerLogText.iceRestartFailed(deviceKey), error);
      if (this.peers.get(deviceKey) === connection) this.cleanupPeer(deviceKey);
    }
  }

  /** The connection's path is lost now and its repair is under way. */
  private pathLost(connection: PeerConnectionLike): boolean {
    return this.repairs.has(connection) && pathState(connection.connectionState, connection.iceConnectionState) !== 'connected';
  }

  /** Resolves once the connection's path is back or the connection is gone; ends a repair that outlasts every deadline. */
  private async repairSettled(deviceKey: string, connection: PeerConnectionLike): Promise<void> {
    const givesUp = this.seams.timers.now() + REPAIR_WAIT_MS;
    while (this.peers.get(deviceKey) === connection && this.pathLost(connection)) {
      if (this.seams.timers.now() >= givesUp) return this.cleanupPeer(deviceKey);
      await new Promise<void>((resolve) => this.seams.timers.setTimeout(resolve, REPAIR_POLL_MS));
    }
  }

  private armRestartDeadline(deviceKey: string, connection: PeerConnectionLike, repair: Repair): void {
    if (repair.deadline !== undefined) return;
    repair.deadline = this.seams.timers.setTimeout(() => {
      repair.deadline = undefined;
      if (this.peers.get(deviceKey) !== connection || pathState(connection.connectionState, connection.iceConnectionState) === 'connected') return;
      console.warn(PeerLogText.iceRestartFailed(deviceKey));
      this.cleanupPeer(deviceKey);
    }, RESTART_DEADLINE_MS);
  }

  private endRepair(connection: PeerConnectionLike, repair: Repair): void {
    if (repair.timer !== undefined) this.seams.timers.clearTimeout(repair.timer);
    if (repair.deadline !== undefined) this.seams.timers.clearTimeout(repair.deadline);
    this.repairs.delete(connection);
  }

  /**
   * The partner's restart offer for the connection up now, answered on that connection; false
   * when it is not one (a new connection is made as for any offer). When both sides offer a
   * restart at once, the side with the smaller device key yields, as for crossing offers.
   */
  private async answerRestart(deviceKey: string, description: RTCSessionDescriptionInit, senderCode: string): Promise<boolean> {
    const connection = this.peers.get(deviceKey);
    const entry = this.dataChannels.get(deviceKey);
    if (!connection || entry?.connection !== connection || entry.partnerCode !== senderCode || !connection.remoteDescription) return false;
    const repair = this.repairs.get(connection) ?? { offering: false };
    this.repairs.set(connection, repair);
    if (repair.offering && !this.yieldsRestart(deviceKey)) {
      console.log(PeerLogText.crossingOfferIgnored(deviceKey));
      return true;
    }
    try {
      // Applying the offer rolls back this side's own restart offer, if any.
      await connection.setRemoteDescription({ type: description.type, sdp: description.sdp });
      const answer = await connection.createAnswer();
      await connection.setLocalDescription(answer);
      repair.offering = false;
      // The partner's restart is the repair: this side's own, still waiting, is not needed.
      if (repair.timer !== undefined) this.seams.timers.clearTimeout(repair.timer);
      repair.timer = undefined;
      if (this.peers.get(deviceKey) !== connection) return true;
      this.armRestartDeadline(deviceKey, connection, repair);
      this.context.signal(MessageType.answer, { type: answer.type, sdp: answer.sdp }, deviceKey);
      console.log(PeerLogText.iceRestartAnswered(deviceKey));
      return true;
    } catch (error) {
      console.warn(PeerLogText.iceRestartRefused(deviceKey), error);
      return false;
    }
  }

  /** Who yields when restart offers cross: the smaller device key (whether or not a key is pinned). */
  private yieldsRestart(deviceKey: string): boolean {
    return this.context.ownKey() < deviceKey;
  }

  // ---- Signaling ----------------------------------------------------------------------------

  async handleOffer(deviceKey: string, description: unknown, senderCode = deviceKey): Promise<void> {
    if (!this.isRegistered(deviceKey)) return;
    await this.ready;
    // A restart offer belongs to a connection whose transports the partner keeps: one this side
    // no longer has (it started again since) cannot be answered with a new connection, whose
    // handshake the partner's old transport would never make. Unanswered, the partner's repair
    // runs out and it connects afresh.
    if (isRestartOffer(description)) {
      if (!(await this.answerRestart(deviceKey, description as RTCSessionDescriptionInit, senderCode))) console.warn(PeerLogText.iceRestartUnknown(deviceKey));
      return;
    }
    const state = this.stateOf(deviceKey);
    const proven = this.dataChannels.get(deviceKey);
    // Only the code that holds the proven channel may replace it.
    if (state === LinkState.open && proven && proven.partnerCode !== senderCode) {
      console.warn(PeerLogText.offerIgnored(deviceKey, senderCode));
      return;
    }
    if (state === LinkState.offering && !this.isPolite(deviceKey)) {
      console.log(PeerLogText.crossingOfferIgnored(deviceKey));
      return;
    }
    this.cleanupPeer(deviceKey);
    const connection = this.getOrCreatePeerConnection(deviceKey);
    this.connectionCodes.set(connection, senderCode);
    this.transition(deviceKey, LinkState.answering);
    await connection.setRemoteDescription(description as RTCSessionDescriptionInit);
    const answer = await connection.createAnswer();
    await connection.setLocalDescription(answer);
    if (this.peers.get(deviceKey) !== connection) return;
    this.context.signal(MessageType.answer, { type: answer.type, sdp: answer.sdp }, deviceKey);
    await this.processQueuedCandidates(deviceKey);
  }

  async handleAnswer(deviceKey: string, description: unknown): Promise<void> {
    if (!this.isRegistered(deviceKey)) return;
    await this.ready;
    const connection = this.peers.get(deviceKey);
    if (!connection) return;
    await connection.setRemoteDescription(description as RTCSessionDescriptionInit);
    const repair = this.repairs.get(connection);
    if (repair) repair.offering = false;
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
    this.context.events.progress(deviceKey, 0, null);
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
    this.relayed.delete(deviceKey);
    this.limits.forget(deviceKey);
    if (this.links.has(deviceKey)) this.transition(deviceKey, LinkState.idle);
  }

  // ---- Messages -------------------------------------------------------------------------------

  sendFile(deviceKey: string, file: OutgoingFile, targetFolder?: string): Promise<void> {
    return this.outgoing.sendFile(deviceKey, file, targetFolder);
  }

  stopTransfer(deviceKey: string, type: Exclude<TransferType, null>, how: TransferStop): boolean {
    return type === 'sending' ? this.outgoing.stopSend(deviceKey, how) : this.incoming.stopArrival(deviceKey, how);
  }

  isLandingIn(folder: string): boolean {
    return this.bundles?.isLandingIn(folder) ?? false;
  }

  sendClipboardText(deviceKey: string, text: string): Promise<void> {
    return this.notices.sendClipboardText(deviceKey, text);
  }

  sendDeleteNotification(deviceKey: string, name: string, targetFolder?: string): Promise<void> {
    return this.notices.sendDeleteNotification(deviceKey, name, targetFolder);
  }

  async offerMove(deviceKey: string, from: string, file: PathFile): Promise<boolean> {
    return (await this.moves.offerMove(deviceKey, from, file)) === true;
  }
}

/** The factory the engine takes: peer connections with the given host, seams and ICE servers. */
export function peerLinks(deps: PeerLinksDeps): (context: PeerContext) => PeerLinks {
  return (context) => new PeerLinks(context, deps);
}
