// The sync engine: this installation's identity, the signaling client with presence and the
// identity exchange, pairing and the paired-device registry. One instance serves the whole
// UI layer; it talks to the host only through the HostCommands it is given, and to the
// application only through its callbacks.
import type { HostCommands } from './host/commands';
import { deviceFolderOrPath } from './device-folder';
import { commitOf, drawNonce, loadOrCreateIdentityKey, pairFingerprint, pairingCode, type IdentityKey } from './identity-key';
import { PairingBook, type OwnRequest, type PartnerRequest } from './pairing';
import { asObject, parseEnvelope, textOf, type Payload } from './payload';
import type { OutgoingFile } from './outgoing';
import { noPeerConnections, type PeerConnections } from './peer-connections';
import {
  CODE_LENGTH,
  DEFAULT_MAIN_CODE,
  Decision,
  FALLBACK_COMPUTER_NAME,
  ID_TAKEN,
  ID_TOKEN_BYTES,
  LogText,
  MessageType,
  PAIR_REQUEST_TIMEOUT_MS,
  PAIRING_NONCE_BYTES,
  PairingState,
  StorageKey,
  UNKNOWN_HARDWARE_ID,
  type DeviceListEntry,
  type PeerListEntry,
  type ServerStatus,
  type SignalingMessage,
} from './protocol';
import { RecentlyProcessed } from './recently-processed';
import { PairedRegistry, deviceKeyOf, isUsableHardwareId, type PartnerReport } from './registry';
import type { Seams, SocketLike } from './seams';
import { claimVerifies, signClaim } from './signal-claims';
import { SignalingConnection } from './signaling';
import { LocalHub, type LocalNetworkLink } from './local-network';

export type TransferType = 'sending' | 'receiving' | null;
export type DevicesChangedCallback = (devices: DeviceListEntry[]) => void;
/** The way a transfer's bytes take: the data channel through the page, or the hosts' direct link. */
export type TransferRoad = 'channel' | 'direct';
/** How far a file's transfer is, with its start, its rises and its end (`bytes` = `size` at the end); the channel when `road` is absent. */
export interface TransferDetail {
  bytes: number;
  size: number;
  road?: TransferRoad;
}
export type ProgressCallback = (deviceKey: string, percent: number, type: TransferType, detail?: TransferDetail) => void;
export type FileReceivedCallback = () => void;
export type ServerStatusCallback = (status: ServerStatus) => void;
export type PairRequestCallback = (code: string, name: string, hardwareId: string | undefined) => void;
export type PairResponseCallback = (name: string, decision: string) => void;
export type ErrorCallback = (message: string) => void;
export type ClipboardCallback = (deviceKey: string, text: string) => void;
export type AutoRepairCallback = (hardwareId: string, name: string, tempId: string) => void;
/** A pairing changed state: a code became known, a request ended, an acceptance waits for the user. */
export type PairingChangedCallback = () => void;

/** What a pairing panel shows about one request, on either side. */
export interface PairingView {
  state: PairingState;
  /** The six-digit code to compare; "" while the exchange runs or when it cannot be made. */
  verificationCode: string;
  /** The partner takes no part in the committed code: nothing can be compared. */
  unverifiable: boolean;
  /** A key is pinned for this partner and it now presents another one. */
  keyChanged: boolean;
  /** The partner accepted with a changed key; the local user has to accept it too. */
  awaitsConfirmation: boolean;
}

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
  /** Builds the peer connections of this engine; none by default. */
  peerConnections?: (engine: SyncEngine) => PeerConnections;
}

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
  /** Set by the application directly, and cleared by it when it shuts down. */
  onAutoRepairRequest?: AutoRepairCallback;
  /** Set by the application directly: a pairing panel has something new to show. */
  onPairingChanged?: PairingChangedCallback;
  /** The local network's status changed (see localNetworkStatus). */
  onLocalNetworkChanged?: () => void;

  private readonly host: HostCommands;
  private readonly seams: Seams;
  private readonly signaling: SignalingConnection;
  private readonly pairing: PairingBook;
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

  constructor(deps: SyncEngineDeps) {
    this.host = deps.host;
    this.seams = deps.seams;
    this.registry = new PairedRegistry(deps.seams.storage);
    this.recentlyProcessed = new RecentlyProcessed(deps.seams.timers);
    this.pairing = new PairingBook(() => deps.seams.timers.now(), () => this.pairingChanged());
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
    if (deps.peerConnections) this.peerConnections = deps.peerConnections(this);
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
    this.sendJoins();
    if (this.serverUrl === this.local.url) this.local.opened((text) => this.signaling.send(text));
  }

  /** Joins under the device code and the hardware identifier, each with this installation's token. */
  private sendJoins(): void {
    this.sendJoin(this.myId);
    if (this.myHardwareId && !this.hardwareIdRefused) this.sendJoin(this.myHardwareId);
  }

  private sendJoin(id: string): void {
    this.sendSignalingMessage(MessageType.join, { id, name: this.myName, companyCode: this.mainCode, idToken: this.idToken });
  }

  /** Sends a message that carries the identity key, once the key is known. */
  private sendWithIdentityKey(type: string, payload: Payload, target: string): void {
    const send = () => this.sendSignalingMessage(type, this.myPublicKey ? { ...payload, publicKey: this.myPublicKey } : payload, target);
    if (this.identityKeySettled) send();
    else void this.identityKeyReady.then(send);
  }

  /** Sends a claim signed with the identity key (with the key itself when `withKey`); unsigned without a key. */
  private async sendSigned(type: string, payload: Payload, target: string, withKey = true): Promise<void> {
    await this.identityKeyReady;
    const key = this.identityKey;
    const body = withKey && this.myPublicKey ? { ...payload, publicKey: this.myPublicKey } : payload;
    if (!key) {
      this.sendSignalingMessage(type, body, target);
      return;
    }
    const envelope = { type, sender: this.myId, receiver: this.resolveReceiver(target) };
    try {
      this.sendSignalingMessage(type, await signClaim(this.seams.subtle, key, envelope, body, this.seams.timers.now()), target);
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
        return this.handlePairRequest(sender, asObject(payload));
      case MessageType.pairNonce:
        return this.handlePairNonce(sender, asObject(payload));
      case MessageType.pairReveal:
        return this.handlePairReveal(sender, asObject(payload));
      case MessageType.pairResponse:
        return this.handlePairResponse(message, asObject(payload));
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

  private claimIsSigned(message: SignalingMessage, payload: Payload, pinnedKey: string): Promise<boolean> {
    const receiver = message.receiver ?? '';
    if (!this.isOwnId(receiver)) return Promise.resolve(false);
    const envelope = { type: message.type, sender: message.sender, receiver };
    return claimVerifies(this.seams.subtle, pinnedKey, envelope, payload, this.seams.timers.now());
  }

  /**
   * A partner tells which hardware identifier it sends for. For a paired one, its current
   * code and presence are recorded (and a response is confirmed); a confirm from a machine
   * that is not paired here means the partner still holds a pairing this side has lost.
   */
  private async handleIdentity(message: SignalingMessage, identity: Payload): Promise<void> {
    // "UNKNOWN" names no machine: it is never mapped and never raises a re-approval.
    const hardwareId = await this.countedHardwareId(message, identity);
    if (!hardwareId) return;
    const { type, sender } = message;
    const name = textOf(identity, 'name') ?? '';
    this.hardwareToTemporaryMap.set(hardwareId, sender);
    if (this.pairedDevices.has(hardwareId)) {
      this.recordPartnerPresence(hardwareId, name, sender);
      if (type === MessageType.identityResponse) {
        void this.sendSigned(MessageType.identityConfirm, { name: this.myName, myHardwareId: this.myHardwareId }, sender);
      }
    } else if (type === MessageType.identityConfirm) {
      if (!this.pairing.ownRequest(sender)) void this.askToPair(sender, true, textOf(identity, 'publicKey'));
      this.onAutoRepairRequest?.(hardwareId, name, sender);
    }
  }

  private recordPartnerPresence(hardwareId: string, name: string, code: string): void {
    this.onlinePeers.set(hardwareId, name);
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

  getDeviceTempId(deviceKey: string): string {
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
    const paired = this.pairedDevices.has(id);
    const state = this.pairing.stateOf(id, paired);
    const incoming = this.pairing.partnerRequest(id);
    if (incoming && state !== PairingState.requested) {
      return { state, verificationCode: incoming.verificationCode ?? '', unverifiable: !incoming.commit, keyChanged: incoming.keyChanged, awaitsConfirmation: false };
    }
    const own = this.pairing.ownRequest(id);
    if (own) {
      return {
        state,
        verificationCode: own.verificationCode ?? '',
        unverifiable: !own.commit || own.partnerKey === '',
        keyChanged: own.keyChanged,
        awaitsConfirmation: own.heldAcceptance !== undefined,
      };
    }
    return { state, verificationCode: '', unverifiable: false, keyChanged: false, awaitsConfirmation: false };
  }

  /** Own requests still waiting, by the target as typed, for the requester's waiting panel. */
  getOwnPairRequests(): string[] {
    return this.pairing.ownRequests().filter((request) => !request.repair).map((request) => request.target);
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

  // ---- Callbacks --------------------------------------------------------------------------

  /** The first six replace the current ones even when absent; the last two only when given. */
  setCallbacks(
    onDevicesChanged: DevicesChangedCallback | undefined,
    onProgress: ProgressCallback | undefined,
    onFileReceived: FileReceivedCallback | undefined,
    onServerStatus: ServerStatusCallback | undefined,
    onPairRequestReceived: PairRequestCallback | undefined,
    onPairResponseReceived: PairResponseCallback | undefined,
    onErrorCallback?: ErrorCallback,
    onClipboardReceived?: ClipboardCallback,
  ): void {
    this.onDevicesChanged = onDevicesChanged;
    this.onProgress = onProgress;
    this.onFileReceived = onFileReceived;
    this.onServerStatus = onServerStatus;
    this.onPairRequestReceived = onPairRequestReceived;
    this.onPairResponseReceived = onPairResponseReceived;
    if (onErrorCallback) this.onErrorCallback = onErrorCallback;
    if (onClipboardReceived) this.onClipboardReceived = onClipboardReceived;
  }

  private pairingChanged(): void {
    try {
      this.onPairingChanged?.();
    } catch (error) {
      console.error(LogText.callbackFailed('onPairingChanged'), error);
    }
  }

  // ---- Pairing ----------------------------------------------------------------------------

  /** Asks the computer known under `target` (a device code or a hardware identifier) to pair. */
  sendPairRequest(target: string): void {
    console.log(LogText.sendingPairRequest(target));
    void this.askToPair(target, false);
  }

  /**
   * Sends a "pair-request" with a commit to a fresh nonce, so that the code both panels show
   * is fixed only once both nonces are known. A re-approval runs the same exchange; `knownKey`
   * tells whether the partner takes part in it at all.
   */
  private async askToPair(target: string, repair: boolean, knownKey?: string): Promise<void> {
    const request: OwnRequest = { target, repair, keyChanged: false, expiresAt: this.seams.timers.now() + PAIR_REQUEST_TIMEOUT_MS };
    const ownKey = await this.identityKeyReady;
    if (ownKey) {
      request.ownNonce = drawNonce(PAIRING_NONCE_BYTES);
      request.commit = await commitOf(this.seams.subtle, ownKey, request.ownNonce);
    }
    // A partner that sent no key in its confirm takes no part in the exchange.
    if (repair && !knownKey) request.partnerKey = '';
    this.pairing.apply({ kind: 'asked', request });
    const payload: Payload = { name: this.myName, myHardwareId: this.myHardwareId };
    if (ownKey) Object.assign(payload, { publicKey: ownKey, commit: request.commit });
    if (repair) payload.repair = true;
    this.sendSignalingMessage(MessageType.pairRequest, payload, target);
  }

  /** The own request that a message from `sender` answers: it was sent to that code or to an identifier of its connection. */
  private requestAnsweredBy(sender: string): OwnRequest | undefined {
    return this.pairing.ownRequests().find((request) => request.target === sender || this.sameHolder(sender, request.target));
  }

  /**
   * A partner asks to pair. Its nonce goes back at once, before anyone decides; the panel shows
   * the code once the partner opens its commit. A re-approval from a partner pinned with the
   * same key needs no panel here.
   */
  private async handlePairRequest(sender: string, request: Payload): Promise<void> {
    const hardwareId = await this.countedHardwareId({ type: MessageType.pairRequest, sender, payload: request }, request);
    const partnerKey = textOf(request, 'publicKey');
    const commit = textOf(request, 'commit');
    const pinned = this.getPinnedKey(hardwareId ?? sender);
    const entry: PartnerRequest = {
      code: sender,
      name: textOf(request, 'name') ?? '',
      hardwareId,
      repair: request.repair === true,
      partnerKey,
      commit: partnerKey ? commit : undefined,
      keyChanged: pinned !== undefined && pinned !== partnerKey,
      shownKeys: new Map(),
    };
    const ownKey = await this.identityKeyReady;
    if (entry.commit && ownKey) entry.ownNonce = drawNonce(PAIRING_NONCE_BYTES);
    else entry.commit = undefined;
    // Without a commit nothing can be compared; Accept pins the key the request carried.
    if (!entry.commit) entry.shownKeys.set('', partnerKey);
    this.pairing.apply({ kind: 'requestReceived', request: entry });
    if (entry.ownNonce) this.sendSignalingMessage(MessageType.pairNonce, { publicKey: ownKey, nonce: entry.ownNonce }, sender);
    const silentRepair = entry.repair && hardwareId !== undefined && this.pairedDevices.has(hardwareId) && !entry.keyChanged;
    if (!silentRepair) this.onPairRequestReceived?.(sender, entry.name, hardwareId);
  }

  /** The target's nonce and key: the requester's code is fixed now, and its nonce is revealed. */
  private async handlePairNonce(sender: string, payload: Payload): Promise<void> {
    const request = this.requestAnsweredBy(sender);
    const partnerKey = textOf(payload, 'publicKey');
    const partnerNonce = textOf(payload, 'nonce');
    if (!request || !request.ownNonce) return this.ignore(MessageType.pairNonce, sender, 'answers no request of ours');
    if (request.partnerNonce !== undefined) return this.ignore(MessageType.pairNonce, sender, 'a nonce already came for this request');
    if (!partnerKey || !partnerNonce) return this.ignore(MessageType.pairNonce, sender, 'no key or nonce');
    const ownKey = await this.identityKeyReady;
    const verificationCode = await pairingCode(this.seams.subtle, ownKey, partnerKey, partnerNonce, request.ownNonce);
    const pinned = this.getPinnedKey(request.target) ?? this.getPinnedKey(this.pairedKeyOf(sender));
    this.pairing.apply({
      kind: 'nonceReceived', target: request.target, from: sender, partnerKey, partnerNonce, verificationCode,
      keyChanged: pinned !== undefined && pinned !== partnerKey,
    });
    this.sendSignalingMessage(MessageType.pairReveal, { nonce: request.ownNonce }, sender);
  }

  /** The requester's nonce: it must open the commit of its request, else the request ends. */
  private async handlePairReveal(sender: string, payload: Payload): Promise<void> {
    const request = this.pairing.partnerRequest(sender);
    const nonce = textOf(payload, 'nonce');
    if (!request || !request.commit || !request.partnerKey || !request.ownNonce) return this.ignore(MessageType.pairReveal, sender, 'reveals for no request');
    if (request.verificationCode) return this.ignore(MessageType.pairReveal, sender, 'already revealed');
    const partnerKey = request.partnerKey;
    if (!nonce || (await commitOf(this.seams.subtle, partnerKey, nonce)) !== request.commit) {
      this.ignore(MessageType.pairReveal, sender, 'the nonce does not open the commit; request ended');
      if (this.pairing.partnerRequest(sender) === request) this.pairing.apply({ kind: 'settled', ids: [sender] });
      return;
    }
    const ownKey = await this.identityKeyReady;
    const verificationCode = await pairingCode(this.seams.subtle, ownKey, partnerKey, request.ownNonce, nonce);
    // A newer request from the same code replaced this one meanwhile: its code is not this one.
    if (this.pairing.partnerRequest(sender) !== request) return;
    this.pairing.apply({ kind: 'revealed', from: sender, verificationCode });
  }

  /**
   * Answers a pairing or re-approval request; an acceptance stores the requester with the key
   * behind the code the user saw (`shownCode`; without it, the code on screen now). Returns
   * whether the answer went out.
   */
  respondToPairRequest(code: string, name: string, decision: string, hardwareId?: string, shownCode?: string): boolean {
    console.log(LogText.respondingToPairRequest(code, decision));
    const incoming = this.pairing.partnerRequest(code);
    const own = incoming ? undefined : this.pairing.ownRequest(code);
    const answer = { name: this.myName, decision, myHardwareId: this.myHardwareId };
    if (decision !== Decision.accept) {
      if (incoming || own) this.pairing.apply({ kind: 'settled', ids: [code] });
      this.sendSignalingMessage(MessageType.pairResponse, answer, code);
      return true;
    }
    const key = incoming ? this.keyShownFor(incoming, shownCode) : own ? this.keyShownForOwn(own, shownCode) : null;
    if (key === null) {
      this.ignore('accept', code, 'no verified code to accept');
      return false;
    }
    this.sendWithIdentityKey(MessageType.pairResponse, answer, code);
    this.storePartner({ code, name, hardwareId: incoming ? incoming.hardwareId : hardwareId, publicKey: key });
    // A re-approval stays open for the partner's own acceptance of a changed key.
    if (incoming) this.pairing.apply({ kind: 'settled', ids: [code] });
    return true;
  }

  /** The key behind the code the user saw; null when that code was never shown for the request. */
  private keyShownFor(request: PartnerRequest, shownCode: string | undefined): string | undefined | null {
    const code = shownCode ?? request.verificationCode ?? '';
    return request.shownKeys.has(code) ? request.shownKeys.get(code) : null;
  }

  private keyShownForOwn(request: OwnRequest, shownCode: string | undefined): string | undefined | null {
    if (request.partnerKey === '') return undefined;
    if (!request.verificationCode || (shownCode !== undefined && shownCode !== request.verificationCode)) return null;
    return request.partnerKey;
  }

  /** Handles every "pair-response": an acceptance, a refusal or an unpairing. */
  async handlePairResponse(message: SignalingMessage, payload: Payload): Promise<void> {
    const { sender } = message;
    const name = textOf(payload, 'name') ?? '';
    const decision = textOf(payload, 'decision') ?? '';
    if (decision === Decision.unpair) return this.handleUnpairNotice(message, payload);
    const request = this.requestAnsweredBy(sender);
    if (!request) return this.ignore(MessageType.pairResponse, sender, 'answers no request of ours');
    if (decision !== Decision.accept) {
      this.pairing.apply({ kind: 'settled', ids: [request.target] });
      this.onPairResponseReceived?.(name || sender, decision);
      return;
    }
    const hardwareId = await this.countedHardwareId(message, payload);
    const partner: PartnerReport = { code: sender, name, hardwareId, publicKey: textOf(payload, 'publicKey') };
    if (request.partnerKey && partner.publicKey !== request.partnerKey) {
      return this.ignore(MessageType.pairResponse, sender, 'accepts with another key than the one behind the code shown');
    }
    const pinned = this.getPinnedKey(deviceKeyOf(partner));
    if (pinned !== undefined && pinned !== partner.publicKey) {
      console.warn(LogText.changedKeyIgnored(sender));
      this.pairing.apply({ kind: 'acceptanceHeld', target: request.target, acceptance: partner });
      return;
    }
    this.completePairing(request, partner);
  }

  /** The local user accepts a partner's changed key after it accepted this side's request. */
  confirmChangedKey(target: string): boolean {
    const request = this.pairing.ownRequest(target);
    if (!request?.heldAcceptance) return false;
    const partner = request.heldAcceptance;
    if (partner.publicKey) this.registry.deviceKeys.set(deviceKeyOf(partner), partner.publicKey);
    this.completePairing(request, partner);
    return true;
  }

  /** Forgets an own request: its waiting panel closes; a later answer to it changes nothing. */
  cancelPairRequest(target: string): void {
    if (this.pairing.ownRequest(target)) this.pairing.apply({ kind: 'settled', ids: [target] });
  }

  private completePairing(request: OwnRequest, partner: PartnerReport): void {
    this.pairing.apply({ kind: 'settled', ids: [request.target] });
    this.storePartner(partner);
    this.onPairResponseReceived?.(partner.name || partner.code, Decision.accept);
  }

  /** Unpairs the device on both sides (the partner hears of it when it is online). */
  removePairedDevice(deviceKey: string): void {
    if (!this.pairedDevices.has(deviceKey)) return;
    void this.sendSigned(MessageType.pairResponse, { name: this.myName, decision: Decision.unpair }, deviceKey, false);
    this.registry.remove([deviceKey]);
    this.savePairedDevices();
    this.updateDevicesList();
    // Partial files and transfer records of the partner go at once.
    this.peerConnections.cleanupPeer(deviceKey);
  }

  private storePartner(partner: PartnerReport): void {
    const deviceKey = this.registry.store(partner, this.hardwareToTemporaryMap);
    this.savePairedDevices();
    this.updateDevicesList();
    void this.createDeviceFolderLocally(deviceKey);
  }

  /**
   * The partner unpaired this computer: forget it under its code and its hardware identifier.
   * A pairing whose key is pinned goes only on a notice signed with that key.
   */
  private async handleUnpairNotice(message: SignalingMessage, payload: Payload): Promise<void> {
    const code = message.sender;
    const hardwareId = this.peerKeyOf(code);
    const removable: string[] = [];
    for (const key of new Set([code, hardwareId])) {
      if (!this.pairedDevices.has(key)) continue;
      const pinned = this.getPinnedKey(key);
      if (pinned !== undefined && !(await this.claimIsSigned(message, payload, pinned))) {
        this.ignore(MessageType.pairResponse, code, `unpair notice for ${key} is not signed by its pinned key`);
        continue;
      }
      removable.push(key);
    }
    if (removable.length === 0) return;
    this.registry.remove(removable);
    this.savePairedDevices();
    this.updateDevicesList();
    for (const key of removable) this.peerConnections.cleanupPeer(key);
  }
}

/** Makes an engine with the given host commands and seams (tests pass fakes). */
export function createSyncEngine(deps: SyncEngineDeps): SyncEngine {
  return new SyncEngine(deps);
}
