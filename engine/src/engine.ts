// The sync engine: this installation's identity, the signaling client with presence and the
// identity exchange, pairing and the paired-device registry. One instance serves the whole
// UI layer; it talks to the host only through the HostCommands it is given, and to the
// application only through its callbacks.
import type { IgnoredPath } from './transfers/agreement';
import type { WatchedChanges } from './host/watch-report';
import type { HostCommands } from './host/commands';
import { deviceFolderOrPath } from './device-folder';
import { loadOrCreateIdentityKey, pairFingerprint, type IdentityKey } from './pairing/identity-key';
import { PairingProtocol, type PairingLink, type PairingView } from './pairing/handshake';
import { nearbyComputers, type NearbyComputer } from './pairing/nearby';
import { asObject, parseEnvelope, textOf, type Payload } from './payload';
import { serverIceServers } from './peers/ice-servers';
import { noPeerConnections, type PeerConnections, type PeerContext } from './peers/peer-connections';
import type { OutgoingFile, PathFile } from './transfers/files';
import type { PartnerBook, TransferEvents } from './transfers/ports';
import type { DeliveryCallback, ProgressCallback, TransferStop, TransferType } from './transfers/progress';
import type { TransferEndCallback } from './transfers/endings';
import { readSpeedLimits, writeSpeedLimits, type SpeedLimits } from './transfers/rate-limit';
import { forgetUnpaired } from './transfers/unfinished';
import {
  CODE_LENGTH,
  DEFAULT_MAIN_CODE,
  Decision,
  FALLBACK_COMPUTER_NAME,
  ID_TAKEN,
  ID_TOKEN_BYTES,
  LogText,
  MessageType,
  PARTIALS_PRUNE_MS,
  StorageKey,
  UNKNOWN_HARDWARE_ID,
  type DeviceListEntry,
  type PeerListEntry,
  type ServerStatus,
  type SignalingMessage,
} from './protocol';
import { RecentlyProcessed } from './recently-processed';
import { PairedRegistry, isUsableHardwareId, type PartnerReport } from './pairing/registry';
import type { Seams, SocketLike } from './seams';
import { claimVerifies, signClaim } from './pairing/signal-claims';
import { SignalingConnection } from './signaling';
import { LocalHub, type LocalNetworkLink } from './local-network';
import { groupNameOf, tokenForHub } from './join-credentials';

export type { DeliveryCallback, ProgressCallback, TransferDetail, TransferRoad, TransferStop, TransferType } from './transfers/progress';
export type DevicesChangedCallback = (devices: DeviceListEntry[]) => void;
export type FileReceivedCallback = () => void;
export type ServerStatusCallback = (status: ServerStatus) => void;
export type PairRequestCallback = (code: string, name: string, hardwareId: string | undefined) => void;
export type PairResponseCallback = (name: string, decision: string) => void;
export type ErrorCallback = (message: string) => void;
export type ClipboardCallback = (deviceKey: string, text: string) => void;
/** A paired computer came back with a new key, now under the device code `deviceCode`: the user may re-approve it. */
export type AutoRepairCallback = (hardwareId: string, name: string, deviceCode: string) => void;
/** A pairing changed state: a code became known, a request ended, an acceptance waits for the user. */
export type PairingChangedCallback = () => void;

export interface MyDetails {
  id: string;
  name: string;
  hardwareId: string;
}

export interface SyncEngineDeps {
  host: HostCommands;
  seams: Seams;
  /** The server URL used until `connect` names one: the runtime setting of the program ("": the local network). */
  defaultServerUrl?: string | Promise<string>;
  /** The host's local network, followed while no server URL is typed or built in. */
  localNetwork?: LocalNetworkLink;
  /** Builds the peer connections of this engine from what it gives them; none by default. */
  peerConnections?: (context: PeerContext) => PeerConnections;
}

const LISTENER_NAMES = [
  'onDevicesChanged', 'onProgress', 'onFileReceived', 'onServerStatus', 'onPairRequestReceived', 'onPairResponseReceived',
  'onErrorCallback', 'onClipboardReceived', 'onDelivered', 'onTransferEnded',
] as const;

/** The application's callbacks that `listen` sets: each one it names replaces the current one, even with none. */
export type EngineListeners = Partial<Pick<SyncEngine, (typeof LISTENER_NAMES)[number]>>;

/** Six characters of "0"-"9" and "A"-"Z": the base-36 digits after the point of a random fraction. */
export function drawDeviceCode(random: () => number): string {
  return random().toString(36).substring(2, 2 + CODE_LENGTH).padEnd(CODE_LENGTH, '0').toUpperCase();
}

/** A secret in hexadecimal from the system's cryptographic random source. */
function drawIdToken(): string {
  const values = globalThis.crypto.getRandomValues(new Uint8Array(ID_TOKEN_BYTES));
  return Array.from(values, (value) => value.toString(16).padStart(2, '0')).join('');
}

/** Bounds the reasons logged once for ignored messages. */
const IGNORED_LOG_LIMIT = 256;

export class SyncEngine {
  /** The device code: the sender of every message, and what users type to pair. */
  myId: string;
  myName = '';
  myHardwareId = '';
  serverUrl = '';
  mainCode = DEFAULT_MAIN_CODE;
  /** This installation's identity key (SPKI, base64); "" until known, or when unavailable. */
  myPublicKey = '';
  /** Settles once the identity key is known (with it) or known to be unavailable (with ""). */
  readonly identityKeyReady: Promise<string>;

  /** Identifier → display name of everyone in the group; a non-empty name means online. */
  readonly onlinePeers = new Map<string, string>();
  /** Identifier → the server's tag of the connection that holds it (the same for all its identifiers). */
  readonly peerTags = new Map<string, string>();
  /** Hardware identifier → the device code that machine sends under now. In memory only. */
  readonly hardwareToTemporaryMap = new Map<string, string>();
  readonly registry: PairedRegistry;
  /** Peer connections plug in here; they receive offers, answers, candidates and unpairings. */
  peerConnections: PeerConnections = noPeerConnections;
  /** File keys "{folder}:{name}:{size}" transferred in the last 30 seconds. */
  readonly recentlyProcessed: RecentlyProcessed;

  onDevicesChanged?: DevicesChangedCallback;
  onProgress?: ProgressCallback;
  onFileReceived?: FileReceivedCallback;
  onServerStatus?: ServerStatusCallback;
  onPairRequestReceived?: PairRequestCallback;
  onPairResponseReceived?: PairResponseCallback;
  onErrorCallback?: ErrorCallback;
  onClipboardReceived?: ClipboardCallback;
  /** A partner stored (or refused after all) a file this side sent from a path. */
  onDelivered?: DeliveryCallback;
  /** A transfer ended, whichever way (the history). */
  onTransferEnded?: TransferEndCallback;
  /** Set by the application directly, and cleared by it when it shuts down. */
  onAutoRepairRequest?: AutoRepairCallback;
  /** Set by the application directly: a pairing panel has something new to show. */
  onPairingChanged?: PairingChangedCallback;
  /** The local network's status changed (see localNetworkStatus). */
  onLocalNetworkChanged?: () => void;

  /**
   * The one sink of the transfers' events: the callbacks above as they are when each event
   * happens, so that a callback set (or wrapped) later is heard too.
   */
  readonly transferEvents: TransferEvents = {
    progress: (deviceKey, percent, type, detail) => this.onProgress?.(deviceKey, percent, type, detail),
    delivered: (deviceKey, path, stored) => this.onDelivered?.(deviceKey, path, stored),
    fileReceived: () => this.onFileReceived?.(),
    error: (message) => {
      if (!this.onErrorCallback) return false;
      this.onErrorCallback(message);
      return true;
    },
    clipboardReceived: (deviceKey, text) => this.onClipboardReceived?.(deviceKey, text),
    ended: (end) => this.onTransferEnded?.(end),
  };

  private readonly host: HostCommands;
  private readonly seams: Seams;
  private readonly signaling: SignalingConnection;
  private readonly pairing: PairingProtocol;
  private readonly defaultServerUrl: Promise<string>;
  /** The built-in server URL once known ("" for the local network); null before. */
  private builtInServerUrl: string | null = null;
  /** The URL typed in the settings; "" for the built-in default. */
  private typedServerUrl = '';
  private readonly local: LocalHub;
  private readonly idToken: string;
  private identityKey: IdentityKey | null = null;
  private identityKeySettled = false;
  private connectGeneration = 0;
  /** The server gave the hardware identifier to another installation on this connection. */
  private hardwareIdRefused = false;
  private readonly ignoredLogged = new Set<string>();
  private joinCache: { url: string; mainCode: string; credentials: Promise<{ group: string; token: string }> } | null = null;

  constructor(deps: SyncEngineDeps) {
    this.host = deps.host;
    this.seams = deps.seams;
    this.registry = new PairedRegistry(deps.seams.storage);
    this.recentlyProcessed = new RecentlyProcessed(deps.seams.timers);
    this.signaling = new SignalingConnection(deps.seams.openSocket, deps.seams.timers, {
      status: (status) => this.onServerStatus?.(status),
      opened: () => this.connectionOpened(),
      closed: () => this.socketClosed(),
      message: (data) => void this.receive(data),
      retry: () => this.connect(),
    });
    this.local = new LocalHub(deps.localNetwork, deps.seams.timers, {
      moved: () => this.connect(),
      changed: () => this.onLocalNetworkChanged?.(),
      silent: () => {
        this.local.giveUp(this.serverUrl);
        this.signaling.drop();
      },
    });
    this.myId = this.readOrDrawDeviceCode();
    this.idToken = this.readOrDrawIdToken();
    this.loadPairedDevices();
    this.defaultServerUrl = this.takeDefaultServerUrl(deps.defaultServerUrl);
    this.identityKeyReady = this.prepareIdentityKey();
    this.pairing = new PairingProtocol(this.pairingLink());
    if (deps.peerConnections) this.peerConnections = deps.peerConnections(this.peerContext());
    void this.init();
  }

  // ---- Identity ---------------------------------------------------------------------------

  /** Learns the computer name and hardware identifier, then re-announces an open connection. */
  async init(): Promise<void> {
    try {
      this.myName = await this.host.getComputerName();
      this.myHardwareId = await this.host.getHardwareId();
    } catch {
      this.myName = FALLBACK_COMPUTER_NAME;
      this.myHardwareId = UNKNOWN_HARDWARE_ID;
    }
    if (this.signaling.isOpen()) this.sendJoins();
    void this.prunePartials(true);
  }

  /**
   * Removes partials older than a week and those of partners no longer paired, with this side's
   * list of files to send them again; with `again`, once more after PARTIALS_PRUNE_MS, and so on.
   */
  private async prunePartials(again = false): Promise<void> {
    if (typeof this.host.prunePartials !== 'function') return;
    forgetUnpaired(this.seams.storage, (key) => this.pairedDevices.has(key));
    try {
      await this.host.prunePartials([...this.pairedDevices.keys()]);
    } catch (error) {
      console.error('Could not remove old partial files', error);
    }
    if (again) this.seams.timers.setTimeout(() => void this.prunePartials(true), PARTIALS_PRUNE_MS);
  }

  getMyDetails(): MyDetails {
    return { id: this.myId, name: this.myName, hardwareId: this.myHardwareId };
  }

  /** The own key pair for signing channel proofs; null until known or when unavailable. */
  getIdentityKey(): IdentityKey | null {
    return this.identityKey;
  }

  private readOrDrawDeviceCode(): string {
    const stored = this.seams.storage.getItem(StorageKey.myDeviceId);
    return stored || this.storeNewDeviceCode();
  }

  private storeNewDeviceCode(): string {
    const code = drawDeviceCode(this.seams.random);
    this.storeQuietly(StorageKey.myDeviceId, code);
    return code;
  }

  private readOrDrawIdToken(): string {
    const stored = this.seams.storage.getItem(StorageKey.idToken);
    if (stored) return stored;
    const token = drawIdToken();
    this.storeQuietly(StorageKey.idToken, token);
    return token;
  }

  private storeQuietly(key: string, value: string): void {
    try {
      this.seams.storage.setItem(key, value);
    } catch {
      // Without storage the value holds for this run only.
    }
  }

  private async prepareIdentityKey(): Promise<string> {
    try {
      this.identityKey = await loadOrCreateIdentityKey(this.seams.subtle, this.seams.identityKeyStore);
      this.myPublicKey = this.identityKey.publicKey;
    } catch (error) {
      console.error(LogText.identityKeyError, error);
    }
    this.identityKeySettled = true;
    return this.myPublicKey;
  }

  // ---- Connection -------------------------------------------------------------------------

  get ws(): SocketLike | null {
    return this.signaling.socket;
  }

  /**
   * (Re)connects. A typed server URL is used as it is; "" stands for the built-in default, and
   * an empty built-in default for the hub the local network elects. Without a URL the choice
   * stays; an empty main code keeps the current one.
   */
  connect(url?: string, mainCode = ''): void {
    if (url !== undefined) this.typedServerUrl = url;
    if (mainCode) this.mainCode = mainCode;
    const generation = ++this.connectGeneration;
    if (!this.typedServerUrl && this.builtInServerUrl === null) {
      void this.defaultServerUrl.then(() => {
        if (generation === this.connectGeneration) this.connect();
      });
      return;
    }
    const chosen = this.typedServerUrl || this.builtInServerUrl || '';
    this.local.setEnabled(chosen === '');
    if (chosen) return this.openServer(chosen);
    // The local network: the hub the host names, once it names one; a connection to it that
    // is open or opening stays.
    const hub = this.local.url;
    if (!hub || (hub === this.serverUrl && this.signaling.isOpenOrOpening())) return;
    this.openServer(hub);
  }

  private openServer(url: string): void {
    this.serverUrl = url;
    this.signaling.open(url);
  }

  /** The local network as the settings show it: on, reachable, and the computers of the group on its hub. */
  localNetworkStatus(): { on: boolean; available: boolean; computers: number } {
    const holders = new Set([...this.onlinePeers.keys()].map((id) => this.peerTags.get(id) || id));
    return { on: this.local.enabled, available: this.local.available, computers: holders.size };
  }

  /** Sends one envelope when the socket is open; otherwise the message is lost. */
  sendSignalingMessage(type: string, payload: unknown, target?: string): void {
    if (!this.signaling.isOpen()) return;
    const message: SignalingMessage = target
      ? { type, sender: this.myId, receiver: this.resolveReceiver(target), payload }
      : { type, sender: this.myId, payload };
    this.signaling.send(JSON.stringify(message));
  }

  private takeDefaultServerUrl(source: string | Promise<string> | undefined): Promise<string> {
    return Promise.resolve(source ?? '').then(
      (url) => {
        this.builtInServerUrl = url;
        return url;
      },
      () => {
        this.builtInServerUrl = '';
        return '';
      },
    );
  }

  /** A hardware identifier with a known device code is reached under that code. */
  private resolveReceiver(target: string): string {
    return this.hardwareToTemporaryMap.get(target) || target;
  }

  private connectionOpened(): void {
    this.hardwareIdRefused = false;
    // A server hands out its own list after the join; another server's list is not for it.
    this.peerConnections.useServerIceServers?.([]);
    this.sendJoins();
    if (this.serverUrl === this.local.url) this.local.opened((text) => this.signaling.send(text));
  }

  /**
   * Joins under the device code and the hardware identifier. The hub sees neither the main code
   * nor this installation's token: only a group name derived from the code and a token derived
   * for that hub's address.
   */
  private sendJoins(): void {
    const socket = this.signaling.socket;
    const url = this.serverUrl;
    this.joinCredentials(url, this.mainCode).then(
      ({ group, token }) => {
        if (this.signaling.socket !== socket || this.serverUrl !== url || !this.signaling.isOpen()) return;
        this.sendJoin(this.myId, group, token);
        if (this.myHardwareId && !this.hardwareIdRefused) this.sendJoin(this.myHardwareId, group, token);
      },
      (error) => console.error(LogText.joinCredentialsError, error),
    );
  }

  /** The hub takes the group under the member "companyCode"; it carries the derived group name, never the main code. */
  private sendJoin(id: string, group: string, token: string): void {
    this.sendSignalingMessage(MessageType.join, { id, name: this.myName, companyCode: group, idToken: token });
  }

  /** The derived group name and hub token, worked out once per main code and hub. */
  private joinCredentials(url: string, mainCode: string): Promise<{ group: string; token: string }> {
    const cached = this.joinCache;
    if (cached && cached.url === url && cached.mainCode === mainCode) return cached.credentials;
    const credentials = Promise.all([groupNameOf(this.seams.subtle, mainCode), tokenForHub(this.seams.subtle, this.idToken, url)])
      .then(([group, token]) => ({ group, token }));
    this.joinCache = { url, mainCode, credentials };
    return credentials;
  }

  /** Sends a message that carries the identity key, once the key is known. */
  private sendWithIdentityKey(type: string, payload: Payload, target: string): void {
    const send = () => this.sendSignalingMessage(type, this.myPublicKey ? { ...payload, publicKey: this.myPublicKey } : payload, target);
    if (this.identityKeySettled) send();
    else void this.identityKeyReady.then(send);
  }

  /**
   * Sends a claim signed with the identity key (with the key itself when `withKey`); unsigned
   * without a key. `subject` replaces the hardware identifier the signature covers.
   */
  private async sendSigned(type: string, payload: Payload, target: string, withKey = true, subject?: string): Promise<void> {
    await this.identityKeyReady;
    const key = this.identityKey;
    const body = withKey && this.myPublicKey ? { ...payload, publicKey: this.myPublicKey } : payload;
    if (!key) {
      this.sendSignalingMessage(type, body, target);
      return;
    }
    const envelope = { type, sender: this.myId, receiver: this.resolveReceiver(target) };
    try {
      this.sendSignalingMessage(type, await signClaim(this.seams.subtle, key, envelope, body, this.seams.timers.now(), subject), target);
    } catch (error) {
      console.error(LogText.identityKeyError, error);
      this.sendSignalingMessage(type, body, target);
    }
  }

  private socketClosed(): void {
    this.onlinePeers.clear();
    this.peerTags.clear();
    this.updateDevicesList();
    // A hub of the local network that refused or dropped the connection: the next one serves.
    this.local.giveUp(this.serverUrl);
    this.onLocalNetworkChanged?.();
  }

  /** The server refused a join: another installation holds that identifier. */
  private handleServerError(payload: unknown): void {
    const error = asObject(payload);
    if (textOf(error, 'code') !== ID_TAKEN) return;
    const id = textOf(error, 'id') ?? '';
    console.warn(LogText.idTaken(id));
    if (id === this.myId) {
      this.myId = this.storeNewDeviceCode();
      console.warn(LogText.newDeviceCode(this.myId));
      this.sendJoins();
    } else if (id !== '' && id === this.myHardwareId) {
      this.hardwareIdRefused = true;
      console.warn(LogText.hardwareIdRefused(id));
    }
  }

  // ---- Receiving --------------------------------------------------------------------------

  private async receive(data: unknown): Promise<void> {
    try {
      const message = parseEnvelope(data);
      if (message.type === MessageType.error) return this.handleServerError(message.payload);
      if (message.type === MessageType.heartbeat) return this.local.answered();
      if (message.type === MessageType.iceServers) return this.peerConnections.useServerIceServers?.(serverIceServers(message.payload));
      if (this.isOwnId(message.sender)) return;
      await this.handleMessage(message);
    } catch (error) {
      console.error(LogText.badMessage, error);
    }
  }

  private isOwnId(id: string): boolean {
    return id !== '' && (id === this.myId || id === this.myHardwareId);
  }

  private async handleMessage(message: SignalingMessage): Promise<void> {
    const { type, sender, payload } = message;
    switch (type) {
      case MessageType.peerList:
        return this.handlePeerList(payload);
      case MessageType.identityQuery:
        return this.answerIdentityQuery(sender);
      case MessageType.identityResponse:
      case MessageType.identityConfirm:
        return this.handleIdentity(message, asObject(payload));
      case MessageType.pairRequest:
        return this.pairing.handleRequest(message, asObject(payload));
      case MessageType.pairNonce:
        return this.pairing.handleNonce(sender, asObject(payload));
      case MessageType.pairReveal:
        return this.pairing.handleReveal(sender, asObject(payload));
      case MessageType.pairResponse:
        return this.pairing.handleResponse(message, asObject(payload));
      // Peer connections: the partner is found by the device key its code stands for.
      case MessageType.offer:
        return this.peerConnections.handleOffer(this.peerKeyOf(sender), payload, sender);
      case MessageType.answer:
        return this.peerConnections.handleAnswer(this.peerKeyOf(sender), payload);
      case MessageType.candidate:
        return this.peerConnections.handleCandidate(this.peerKeyOf(sender), payload);
    }
  }

  /** The first hardware identifier (in insertion order) mapped to the code, else the code. */
  peerKeyOf(code: string): string {
    for (const [hardwareId, mapped] of this.hardwareToTemporaryMap) if (mapped === code) return hardwareId;
    return code;
  }

  /** The device key a code is paired under: by the identity exchange, or a paired identifier of its connection. */
  private pairedKeyOf(code: string): string {
    const mapped = this.peerKeyOf(code);
    if (this.pairedDevices.has(mapped)) return mapped;
    return [...this.pairedDevices.keys()].find((key) => this.sameHolder(code, key)) ?? mapped;
  }

  /** Both identifiers are held by one connection, as the server's last peer list tells. */
  sameHolder(a: string, b: string): boolean {
    const tag = this.peerTags.get(a);
    return tag !== undefined && tag !== '' && tag === this.peerTags.get(b);
  }

  private handlePeerList(payload: unknown): void {
    if (!Array.isArray(payload)) throw new Error('peer-list payload is not a list');
    const peers = payload.filter((entry): entry is PeerListEntry => typeof entry?.id === 'string');
    this.onlinePeers.clear();
    this.peerTags.clear();
    for (const { id, name, peer } of peers) {
      this.onlinePeers.set(id, typeof name === 'string' ? name : '');
      if (typeof peer === 'string') this.peerTags.set(id, peer);
    }
    for (const { id } of peers) {
      if (!this.isOwnId(id)) this.sendSignalingMessage(MessageType.identityQuery, { name: this.myName }, id);
    }
    this.updateDevicesList();
    this.onLocalNetworkChanged?.();
  }

  private answerIdentityQuery(sender: string): void {
    void this.sendSigned(MessageType.identityResponse, { name: this.myName, myHardwareId: this.myHardwareId }, sender);
  }

  /** Logs a message that changed nothing, once per sender and reason. */
  private ignore(type: string, sender: string, reason: string): void {
    const entry = `${type}|${sender}|${reason}`;
    if (this.ignoredLogged.has(entry)) return;
    if (this.ignoredLogged.size >= IGNORED_LOG_LIMIT) this.ignoredLogged.clear();
    this.ignoredLogged.add(entry);
    console.warn(LogText.ignored(type, sender, reason));
  }

  /**
   * The hardware identifier a message names, when that claim counts: the same connection holds
   * it and the sender's code, or, for an identity message about a pinned partner, the pinned key
   * signed the claim. Otherwise the message names none.
   */
  private async countedHardwareId(message: SignalingMessage, payload: Payload): Promise<string | undefined> {
    const hardwareId = textOf(payload, 'myHardwareId');
    if (!isUsableHardwareId(hardwareId)) return undefined;
    const { type, sender } = message;
    const signedType = type === MessageType.identityResponse || type === MessageType.identityConfirm;
    const pinned = this.getPinnedKey(hardwareId);
    if (signedType && pinned !== undefined) {
      if (await this.claimIsSigned(message, payload, pinned)) return hardwareId;
      this.ignore(type, sender, `claim of ${hardwareId} is not signed by its pinned key`);
      return undefined;
    }
    if (this.sameHolder(sender, hardwareId)) return hardwareId;
    this.ignore(type, sender, `claims ${hardwareId}, which another connection holds`);
    return undefined;
  }

  private claimIsSigned(message: SignalingMessage, payload: Payload, pinnedKey: string, subject?: string): Promise<boolean> {
    const receiver = message.receiver ?? '';
    if (!this.isOwnId(receiver)) return Promise.resolve(false);
    const envelope = { type: message.type, sender: message.sender, receiver };
    return claimVerifies(this.seams.subtle, pinnedKey, envelope, payload, this.seams.timers.now(), subject);
  }

  /**
   * A partner tells which hardware identifier it sends for. For a paired one, its current code
   * and presence are recorded (and a response is confirmed). A confirm from a machine that is
   * not paired here starts nothing: a partner that still holds a pairing this side has lost is
   * paired again by its code, with both users' clicks.
   */
  private async handleIdentity(message: SignalingMessage, identity: Payload): Promise<void> {
    // "UNKNOWN" names no machine: it is never mapped and never raises a re-approval.
    const hardwareId = await this.countedHardwareId(message, identity);
    if (!hardwareId) return this.offerReapproval(message, identity);
    const { type, sender } = message;
    const name = textOf(identity, 'name') ?? '';
    const known = this.hardwareToTemporaryMap.get(hardwareId) === sender;
    this.hardwareToTemporaryMap.set(hardwareId, sender);
    if (this.pairedDevices.has(hardwareId)) {
      this.recordPartnerPresence(hardwareId, name, sender);
      if (type === MessageType.identityResponse) {
        void this.sendSigned(MessageType.identityConfirm, { name: this.myName, myHardwareId: this.myHardwareId }, sender);
      }
    } else {
      if (type === MessageType.identityConfirm) this.ignore(type, sender, `${hardwareId} is not paired here; nothing starts without the user`);
      // The nearby computers are named by their device code, which this claim just told.
      if (!known) this.updateDevicesList();
    }
  }

  /**
   * A partner paired here confirms from the connection that holds its hardware identifier, but
   * without the key pinned for it (its key was made afresh): the user may re-approve it. Nothing
   * is sent until the user presses Re-Approve.
   */
  private offerReapproval(message: SignalingMessage, identity: Payload): void {
    const hardwareId = textOf(identity, 'myHardwareId');
    if (message.type !== MessageType.identityConfirm || !isUsableHardwareId(hardwareId)) return;
    if (!this.pairedDevices.has(hardwareId) || !this.sameHolder(message.sender, hardwareId)) return;
    if (this.pairing.hasOwnRequest(message.sender)) return;
    this.onAutoRepairRequest?.(hardwareId, textOf(identity, 'name') ?? '', message.sender);
  }

  private recordPartnerPresence(hardwareId: string, name: string, code: string): void {
    this.onlinePeers.set(hardwareId, name);
    this.peerConnections.partnerPresent?.(hardwareId);
    if (this.deviceTempIds.get(hardwareId) !== code) {
      this.deviceTempIds.set(hardwareId, code);
      this.savePairedDevices();
    }
    this.updateDevicesList();
  }

  // ---- Device list ------------------------------------------------------------------------

  updateDevicesList(): void {
    const devices = [...this.pairedDevices].map(([id, name]) => ({
      id,
      name,
      isOnline: !!this.onlinePeers.get(id),
      transferProgress: 0,
      transferType: null,
      isStable: this.stableDevices.has(id),
      isVerified: this.isDeviceVerified(id),
      unreachable: this.onlinePeers.get(id) ? this.peerConnections.unreachable?.(id) : undefined,
    }));
    this.onDevicesChanged?.(devices);
  }

  // ---- Registry ---------------------------------------------------------------------------

  get pairedDevices(): Map<string, string> {
    return this.registry.pairedDevices;
  }

  get stableDevices(): Set<string> {
    return this.registry.stableDevices;
  }

  get deviceTempIds(): Map<string, string> {
    return this.registry.deviceTempIds;
  }

  loadPairedDevices(): void {
    this.registry.load();
  }

  savePairedDevices(): void {
    this.registry.save();
  }

  getPairedDevices(): Map<string, string> {
    return this.pairedDevices;
  }

  /** The device code the partner sends under now (its temporary code), or "" when unknown. */
  getDeviceCode(deviceKey: string): string {
    return this.deviceTempIds.get(deviceKey) || this.hardwareToTemporaryMap.get(deviceKey) || '';
  }

  getDeviceFolderOrPath(deviceKey: string): string {
    return deviceFolderOrPath(this.seams.storage, deviceKey, this.pairedDevices);
  }

  async createDeviceFolderLocally(deviceKey: string): Promise<void> {
    try {
      await this.host.createDeviceFolder(this.getDeviceFolderOrPath(deviceKey));
      this.onFileReceived?.();
    } catch (error) {
      console.error(LogText.folderError, error);
    }
  }

  // ---- Identity keys and verification ----------------------------------------------------

  /** The identity key pinned for the device at pairing, if any. */
  getPinnedKey(deviceKey: string): string | undefined {
    return this.registry.deviceKeys.get(deviceKey);
  }

  /** Whether a key is pinned for the device; a partner without one is unverified. */
  isDeviceVerified(deviceKey: string): boolean {
    return this.registry.deviceKeys.has(deviceKey);
  }

  /** The long fingerprint of this installation's key and the key pinned for the device; "" without both. */
  async getVerificationCode(deviceKey: string): Promise<string> {
    const ownKey = await this.identityKeyReady;
    const partnerKey = this.getPinnedKey(deviceKey);
    if (!ownKey || !partnerKey) return '';
    return pairFingerprint(this.seams.subtle, ownKey, partnerKey);
  }

  /** What the pairing panels show about the request with this partner (by its code or the typed target). */
  getPairingView(id: string): PairingView {
    return this.pairing.view(id);
  }

  /**
   * The computers of the group that are online and not paired here, to pair with one click,
   * where the group is a small circle: on the local network, or under a main code of its own.
   */
  getNearbyComputers(): NearbyComputer[] {
    const tempCodes = new Set(this.deviceTempIds.values());
    return nearbyComputers({
      online: this.onlinePeers,
      tags: this.peerTags,
      hardwareToCode: this.hardwareToTemporaryMap,
      isOwn: (id) => this.isOwnId(id),
      isPaired: (id) => this.pairedDevices.has(id) || tempCodes.has(id),
      isLeftOut: (id) => this.pairing.isLeftOut(id),
    });
  }

  /** Whether the group is a small circle: the local network, or a main code other than the default one. */
  nearbyOffered(): boolean {
    return this.local.enabled || this.mainCode !== DEFAULT_MAIN_CODE;
  }

  /** Own requests still waiting (re-approvals too), by the target as typed, for the requester's panel. */
  getOwnPairRequests(): string[] {
    return this.pairing.ownRequestTargets();
  }

  // ---- Files, clipboard text and deletion notices -----------------------------------------

  /**
   * Sends a file (a path descriptor {name, size, path}, or a file picked in the page) to the
   * partner, after every earlier file to it. "SharedGroup" as the target folder makes it a file
   * of the shared group. Rejects only when the partner is set to "receive_only" here; other
   * failures go to the error callback.
   */
  sendFile(deviceKey: string, file: OutgoingFile, targetFolder?: string): Promise<void> {
    return this.peerConnections.sendFile(deviceKey, file, targetFolder);
  }

  sendClipboardText(deviceKey: string, text: string): Promise<void> {
    return this.peerConnections.sendClipboardText(deviceKey, text);
  }

  sendDeleteNotification(deviceKey: string, fileName: string, targetFolder?: string): Promise<void> {
    return this.peerConnections.sendDeleteNotification(deviceKey, fileName, targetFolder);
  }
  /** Takes the folders into the index and agrees them with every partner that keeps one; whether anything changed here. */
  agreeFolders(ignored?: IgnoredPath): Promise<boolean> {
    return this.peerConnections.agreeFolders?.(ignored) ?? Promise.resolve(false);
  }

  /** The host's folder watch reports what changed in the sync folders: the next agreement scans just that. */
  folderChanges(changes: WatchedChanges): void {
    this.peerConnections.folderChanges?.(changes);
  }

  /** Retention removes a file here only: the index keeps its removal from travelling to partners. */
  expireFile(folder: string, path: string): Promise<void> {
    return this.peerConnections.expireFile?.(folder, path) ?? Promise.resolve();
  }

  /**
   * Whether the partner keeps a folder index (the index then decides what it gets): true or
   * false once its channel is open, undefined before (false where this computer keeps none).
   */
  keepsIndex(deviceKey: string): boolean | undefined {
    return this.peerConnections.keepsIndex ? this.peerConnections.keepsIndex(deviceKey) : false;
  }


  /**
   * The file of the partner's folder that was at the relative path `from` before: whether the
   * partner moved its copy there too. When not, the caller sends the file as usual.
   */
  async moveFile(deviceKey: string, from: string, file: PathFile): Promise<boolean> {
    return (await this.peerConnections.offerMove?.(deviceKey, from, file)) ?? false;
  }

  addToRecentlyProcessed(fileKey: string): void {
    this.recentlyProcessed.add(fileKey);
  }

  isRecentlyProcessed(fileKey: string): boolean {
    return this.recentlyProcessed.has(fileKey);
  }

  /** Whether files from a partner are being stored into the folder and do not all have their names yet. */
  isLandingIn(folder: string): boolean {
    return this.peerConnections.isLandingIn?.(folder) ?? false;
  }

  /** The speed limits as stored (KiB/s, 0: none). */
  getSpeedLimits(): SpeedLimits {
    return readSpeedLimits(this.seams.storage);
  }

  /** Stores new speed limits and applies them at once, to the transfers in flight as well. */
  setSpeedLimits(limits: SpeedLimits): void {
    writeSpeedLimits(this.seams.storage, limits);
    this.peerConnections.setSpeedLimits?.(readSpeedLimits(this.seams.storage));
  }

  /**
   * A person's Pause, Resume or Cancel of the transfer in flight with the partner (`type`: this
   * side sends or receives it); false when there is none to do it to.
   */
  stopTransfer(deviceKey: string, type: Exclude<TransferType, null>, how: TransferStop): boolean {
    return this.peerConnections.stopTransfer?.(deviceKey, type, how) ?? false;
  }

  /** The rate a transfer with the partner is held to now, in bytes a second (0: none). */
  transferLimit(deviceKey: string, type: TransferType): number {
    return this.peerConnections.transferLimit?.(deviceKey, type) ?? 0;
  }

  // ---- Callbacks --------------------------------------------------------------------------

  /** Sets the callbacks `listeners` names (an absent one named stays absent); the others stay as they are. */
  listen(listeners: EngineListeners): void {
    for (const name of LISTENER_NAMES) {
      if (Object.prototype.hasOwnProperty.call(listeners, name)) (this as EngineListeners)[name] = listeners[name] as never;
    }
  }

  private pairingChanged(): void {
    try {
      this.onPairingChanged?.();
    } catch (error) {
      console.error(LogText.callbackFailed('onPairingChanged'), error);
    }
  }

  // ---- Pairing ----------------------------------------------------------------------------
  // The handshake itself lives in pairing/handshake.ts; these are the local user's actions.

  /** The user typed `target` (a device code or a hardware identifier) and pressed Connect. */
  sendPairRequest(target: string): void {
    this.pairing.ask(target);
  }

  /** The user pressed Re-Approve on the re-approval panel of the partner now under `code`. */
  reapprove(code: string): void {
    this.pairing.reapprove(code);
  }

  /** The user answered a partner's request (Accept or Decline) with `shownCode` on screen; returns whether the answer went out. */
  respondToPairRequest(code: string, name: string, decision: string, _hardwareId?: string, shownCode?: string): boolean {
    return this.pairing.respond(code, name, decision, shownCode);
  }

  /** The user pressed Confirm on its own request with `shownCode` on screen; returns whether it counted. */
  confirmPairRequest(target: string, shownCode?: string): boolean {
    return this.pairing.confirm(target, shownCode);
  }

  /** Forgets an own request: its panel closes; a later answer to it changes nothing. */
  cancelPairRequest(target: string): void {
    this.pairing.cancel(target);
  }

  /** Handles every "pair-response": an acceptance, a refusal or an unpairing. */
  handlePairResponse(message: SignalingMessage, payload: Payload): Promise<void> {
    return this.pairing.handleResponse(message, payload);
  }

  /** Unpairs the device on both sides (the partner hears of it when it is online). */
  removePairedDevice(deviceKey: string): void {
    if (!this.pairedDevices.has(deviceKey)) return;
    void this.sendSigned(MessageType.pairResponse, { name: this.myName, decision: Decision.unpair }, deviceKey, false);
    this.removePartners([deviceKey]);
  }

  private storePartner(partner: PartnerReport): void {
    const deviceKey = this.registry.store(partner, this.hardwareToTemporaryMap);
    this.savePairedDevices();
    this.updateDevicesList();
    void this.createDeviceFolderLocally(deviceKey);
  }

  /** Forgets partners; their partial files and transfer records go at once. */
  private removePartners(deviceKeys: string[]): void {
    // Called while each folder is still known; the index forgets in the background.
    for (const key of deviceKeys) void this.peerConnections.forgetPartner?.(key);
    this.registry.remove(deviceKeys);
    this.savePairedDevices();
    this.updateDevicesList();
    for (const key of deviceKeys) this.peerConnections.cleanupPeer(key);
    void this.prunePartials();
  }

  /** The partners as the transfers see them, from the registry and the device folders. */
  private partnerBook(): PartnerBook {
    return {
      isPaired: (deviceKey) => this.pairedDevices.has(deviceKey),
      nameOf: (deviceKey) => this.pairedDevices.get(deviceKey) || deviceKey,
      folderOf: (deviceKey) => this.getDeviceFolderOrPath(deviceKey),
      ownName: () => this.myName,
    };
  }

  /** What the peer connections may use of this engine. */
  private peerContext(): PeerContext {
    return {
      book: this.partnerBook(),
      events: this.transferEvents,
      recent: this.recentlyProcessed,
      signal: (type, payload, deviceKey) => this.sendSignalingMessage(type, payload, deviceKey),
      identityKeyReady: this.identityKeyReady,
      identityKey: () => this.identityKey,
      pinnedKey: (deviceKey) => this.getPinnedKey(deviceKey),
      codeOf: (deviceKey) => this.hardwareToTemporaryMap.get(deviceKey),
      ownKey: () => (isUsableHardwareId(this.myHardwareId) ? this.myHardwareId : this.myId),
      reachabilityChanged: () => this.updateDevicesList(),
      isOnline: (deviceKey) => this.onlinePeers.has(deviceKey),
      pairedKeys: () => [...this.pairedDevices.keys()],
    };
  }

  /** What the pairing handshake may use of this engine. */
  private pairingLink(): PairingLink {
    return {
      subtle: this.seams.subtle,
      now: () => this.seams.timers.now(),
      me: () => ({ id: this.myId, name: this.myName, hardwareId: this.myHardwareId }),
      identityKeyReady: this.identityKeyReady,
      send: (type, payload, target) => this.sendSignalingMessage(type, payload, target),
      sendWithIdentityKey: (type, payload, target) => this.sendWithIdentityKey(type, payload, target),
      sendSigned: (type, payload, target, withKey, subject) => this.sendSigned(type, payload, target, withKey, subject),
      claimIsSigned: (message, payload, key, subject) => this.claimIsSigned(message, payload, key, subject),
      countedHardwareId: (message, payload) => this.countedHardwareId(message, payload),
      sameHolder: (a, b) => this.sameHolder(a, b),
      peerKeyOf: (code) => this.peerKeyOf(code),
      pairedKeyOf: (code) => this.pairedKeyOf(code),
      isPaired: (deviceKey) => this.pairedDevices.has(deviceKey),
      pinnedKey: (deviceKey) => this.getPinnedKey(deviceKey),
      storePartner: (partner) => this.storePartner(partner),
      removePartners: (keys) => this.removePartners(keys),
      ignore: (type, sender, reason) => this.ignore(type, sender, reason),
      pairRequestReceived: (code, name, hardwareId) => this.onPairRequestReceived?.(code, name, hardwareId),
      pairResponseReceived: (name, decision) => this.onPairResponseReceived?.(name, decision),
      pairingChanged: () => this.pairingChanged(),
    };
  }
}

/** Makes an engine with the given host commands and seams (tests pass fakes). */
export function createSyncEngine(deps: SyncEngineDeps): SyncEngine {
  return new SyncEngine(deps);
}
