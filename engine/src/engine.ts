// The sync engine: this installation's identity, the signaling client with presence and the
// identity exchange, pairing and the paired-device registry. One instance serves the whole
// UI layer; it talks to the host only through the HostCommands it is given, and to the
// application only through its callbacks.
import type { HostCommands } from './host/commands';
import { deviceFolderOrPath } from './device-folder';
import { loadOrCreateIdentityKey, verificationCode, type IdentityKey } from './identity-key';
import { OfferedKeys, UnansweredRequests } from './pairing';
import { asObject, parseEnvelope, textOf, type Payload } from './payload';
import type { OutgoingFile } from './outgoing';
import { noPeerConnections, type PeerConnections } from './peer-connections';
import {
  CODE_LENGTH,
  DEFAULT_MAIN_CODE,
  Decision,
  FALLBACK_COMPUTER_NAME,
  LogText,
  MessageType,
  StorageKey,
  UNKNOWN_HARDWARE_ID,
  type DeviceListEntry,
  type PeerListEntry,
  type ServerStatus,
  type SignalingMessage,
} from './protocol';
import { RecentlyProcessed } from './recently-processed';
import { PairedRegistry, isUsableHardwareId, type PartnerReport } from './registry';
import type { Seams, SocketLike } from './seams';
import { SignalingConnection } from './signaling';

export type TransferType = 'sending' | 'receiving' | null;
export type DevicesChangedCallback = (devices: DeviceListEntry[]) => void;
export type ProgressCallback = (deviceKey: string, percent: number, type: TransferType) => void;
export type FileReceivedCallback = () => void;
export type ServerStatusCallback = (status: ServerStatus) => void;
export type PairRequestCallback = (code: string, name: string, hardwareId: string | undefined) => void;
export type PairResponseCallback = (name: string, decision: string) => void;
export type ErrorCallback = (message: string) => void;
export type ClipboardCallback = (deviceKey: string, text: string) => void;
export type AutoRepairCallback = (hardwareId: string, name: string, tempId: string) => void;

export interface MyDetails {
  id: string;
  name: string;
  hardwareId: string;
}

export interface SyncEngineDeps {
  host: HostCommands;
  seams: Seams;
  /** The server URL used until `connect` names one: the runtime setting of the program. */
  defaultServerUrl?: string | Promise<string>;
  /** Builds the peer connections of this engine; none by default. */
  peerConnections?: (engine: SyncEngine) => PeerConnections;
}

/** Six characters of "0"-"9" and "A"-"Z": the base-36 digits after the point of a random fraction. */
export function drawDeviceCode(random: () => number): string {
  return random().toString(36).substring(2, 2 + CODE_LENGTH).padEnd(CODE_LENGTH, '0').toUpperCase();
}

export class SyncEngine {
  /** The device code: the sender of every message, and what users type to pair. */
  readonly myId: string;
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

  private readonly host: HostCommands;
  private readonly seams: Seams;
  private readonly signaling: SignalingConnection;
  private readonly unansweredRequests: UnansweredRequests;
  private readonly offeredKeys = new OfferedKeys();
  private readonly defaultServerUrl: Promise<string>;
  private identityKey: IdentityKey | null = null;
  private identityKeySettled = false;
  private connectGeneration = 0;

  constructor(deps: SyncEngineDeps) {
    this.host = deps.host;
    this.seams = deps.seams;
    this.registry = new PairedRegistry(deps.seams.storage);
    this.recentlyProcessed = new RecentlyProcessed(deps.seams.timers);
    this.unansweredRequests = new UnansweredRequests(() => deps.seams.timers.now());
    this.signaling = new SignalingConnection(deps.seams.openSocket, deps.seams.timers, {
      status: (status) => this.onServerStatus?.(status),
      opened: () => this.sendJoins(),
      closed: () => this.socketClosed(),
      message: (data) => void this.receive(data),
      retry: () => this.connect(),
    });
    this.myId = this.readOrDrawDeviceCode();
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
    const { storage, random } = this.seams;
    const stored = storage.getItem(StorageKey.myDeviceId);
    if (stored) return stored;
    const code = drawDeviceCode(random);
    try {
      storage.setItem(StorageKey.myDeviceId, code);
    } catch {
      // Without storage the code holds for this run only.
    }
    return code;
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

  /** (Re)connects; an empty argument keeps the current value. */
  connect(url = '', mainCode = ''): void {
    if (url) this.serverUrl = url;
    if (mainCode) this.mainCode = mainCode;
    const generation = ++this.connectGeneration;
    if (!this.serverUrl) {
      void this.defaultServerUrl.then(() => {
        if (generation === this.connectGeneration && this.serverUrl) this.connect();
      });
      return;
    }
    this.signaling.open(this.serverUrl);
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
        if (!this.serverUrl) this.serverUrl = url;
        return url;
      },
      () => '',
    );
  }

  /** A hardware identifier with a known device code is reached under that code. */
  private resolveReceiver(target: string): string {
    return this.hardwareToTemporaryMap.get(target) || target;
  }

  private sendJoins(): void {
    const join = (id: string) => this.sendSignalingMessage(MessageType.join, { id, name: this.myName, companyCode: this.mainCode });
    join(this.myId);
    if (this.myHardwareId) join(this.myHardwareId);
  }

  /** Sends a message that carries the identity key, once the key is known. */
  private sendWithIdentityKey(type: string, payload: Payload, target: string): void {
    const send = () => this.sendSignalingMessage(type, this.myPublicKey ? { ...payload, publicKey: this.myPublicKey } : payload, target);
    if (this.identityKeySettled) send();
    else void this.identityKeyReady.then(send);
  }

  private socketClosed(): void {
    this.onlinePeers.clear();
    this.updateDevicesList();
  }

  // ---- Receiving --------------------------------------------------------------------------

  private async receive(data: unknown): Promise<void> {
    try {
      const message = parseEnvelope(data);
      if (this.isOwnId(message.sender)) return;
      await this.handleMessage(message);
    } catch (error) {
      console.error(LogText.badMessage, error);
    }
  }

  private isOwnId(id: string): boolean {
    return id !== '' && (id === this.myId || id === this.myHardwareId);
  }

  private async handleMessage({ type, sender, payload }: SignalingMessage): Promise<void> {
    switch (type) {
      case MessageType.peerList:
        return this.handlePeerList(payload);
      case MessageType.identityQuery:
        return this.answerIdentityQuery(sender);
      case MessageType.identityResponse:
        return this.handleIdentity(sender, payload, MessageType.identityResponse);
      case MessageType.identityConfirm:
        return this.handleIdentity(sender, payload, MessageType.identityConfirm);
      case MessageType.pairRequest:
        return this.handlePairRequest(sender, payload);
      case MessageType.pairResponse: {
        const answer = asObject(payload);
        return this.handlePairResponse(sender, textOf(answer, 'name') ?? '', textOf(answer, 'decision') ?? '', answer);
      }
      // Peer connections: the partner is found by the device key its code stands for.
      case MessageType.offer:
        return this.peerConnections.handleOffer(this.peerKeyOf(sender), payload);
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

  private handlePeerList(payload: unknown): void {
    if (!Array.isArray(payload)) throw new Error('peer-list payload is not a list');
    const peers = payload.filter((entry): entry is PeerListEntry => typeof entry?.id === 'string');
    this.onlinePeers.clear();
    for (const { id, name } of peers) this.onlinePeers.set(id, typeof name === 'string' ? name : '');
    for (const { id } of peers) {
      if (!this.isOwnId(id)) this.sendSignalingMessage(MessageType.identityQuery, { name: this.myName }, id);
    }
    this.updateDevicesList();
  }

  private answerIdentityQuery(sender: string): void {
    this.sendWithIdentityKey(MessageType.identityResponse, { name: this.myName, myHardwareId: this.myHardwareId }, sender);
  }

  /**
   * A partner tells which hardware identifier it sends for. For a paired one, its current
   * code and presence are recorded (and a response is confirmed); a confirm from a machine
   * that is not paired here means the partner still holds a pairing this side has lost.
   */
  private handleIdentity(sender: string, payload: unknown, type: string): void {
    const identity = asObject(payload);
    const hardwareId = textOf(identity, 'myHardwareId');
    // "UNKNOWN" names no machine: it is never mapped and never raises a re-approval.
    if (!isUsableHardwareId(hardwareId)) return;
    const name = textOf(identity, 'name') ?? '';
    this.hardwareToTemporaryMap.set(hardwareId, sender);
    if (this.pairedDevices.has(hardwareId)) {
      this.recordPartnerPresence(hardwareId, name, sender);
      if (type === MessageType.identityResponse) {
        this.sendWithIdentityKey(MessageType.identityConfirm, { name: this.myName, myHardwareId: this.myHardwareId }, sender);
      }
    } else if (type === MessageType.identityConfirm) {
      this.offeredKeys.remember(sender, textOf(identity, 'publicKey'));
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

  private handlePairRequest(sender: string, payload: unknown): void {
    const request = asObject(payload);
    this.offeredKeys.remember(sender, textOf(request, 'publicKey'));
    this.onPairRequestReceived?.(sender, textOf(request, 'name') ?? '', textOf(request, 'myHardwareId'));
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

  /** The six-digit code of this installation's key and the key pinned for the device; "" without both. */
  getVerificationCode(deviceKey: string): Promise<string> {
    return this.verificationCodeWith(this.getPinnedKey(deviceKey));
  }

  /** The same code for a pairing or re-approval request not yet answered, by the requester's device code. */
  getPairRequestVerificationCode(code: string): Promise<string> {
    return this.verificationCodeWith(this.offeredKeys.get(code));
  }

  private async verificationCodeWith(partnerKey: string | undefined): Promise<string> {
    const ownKey = await this.identityKeyReady;
    if (!ownKey || !partnerKey) return '';
    return verificationCode(this.seams.subtle, ownKey, partnerKey);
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

  // ---- Pairing ----------------------------------------------------------------------------

  /** Asks the computer known under `target` (a device code or a hardware identifier) to pair. */
  sendPairRequest(target: string): void {
    console.log(LogText.sendingPairRequest(target));
    this.unansweredRequests.add(target);
    this.sendWithIdentityKey(MessageType.pairRequest, { name: this.myName, myHardwareId: this.myHardwareId }, target);
  }

  /** Answers a pairing or re-approval request; an acceptance stores the requester. */
  respondToPairRequest(code: string, name: string, decision: string, hardwareId?: string): void {
    console.log(LogText.respondingToPairRequest(code, decision));
    const answer = { name: this.myName, decision, myHardwareId: this.myHardwareId };
    const publicKey = this.offeredKeys.take(code);
    if (decision !== Decision.accept) {
      this.sendSignalingMessage(MessageType.pairResponse, answer, code);
      return;
    }
    this.sendWithIdentityKey(MessageType.pairResponse, answer, code);
    this.storePartner({ code, name, hardwareId, publicKey });
  }

  /** Handles every "pair-response": an acceptance, a refusal or an unpairing. */
  handlePairResponse(code: string, name: string, decision: string, payload: Payload): void {
    if (decision === Decision.unpair) {
      this.handleUnpairNotice(code);
      return;
    }
    const hardwareId = textOf(payload, 'myHardwareId');
    if (decision === Decision.accept) {
      this.applyAcceptance({ code, name, hardwareId, publicKey: textOf(payload, 'publicKey') });
      return;
    }
    this.unansweredRequests.settle(code, hardwareId ?? '');
    this.onPairResponseReceived?.(name || code, decision);
  }

  /** Unpairs the device on both sides (the partner hears of it when it is online). */
  removePairedDevice(deviceKey: string): void {
    if (!this.pairedDevices.has(deviceKey)) return;
    this.sendSignalingMessage(MessageType.pairResponse, { name: this.myName, decision: Decision.unpair }, deviceKey);
    this.registry.remove([deviceKey]);
    this.savePairedDevices();
    this.updateDevicesList();
    this.peerConnections.closePeer(deviceKey);
  }

  /**
   * An acceptance counts when this side asked that partner (by code or by the hardware
   * identifier it reports) within the last ten minutes, or already has it registered. A
   * registered partner that was not asked cannot replace the key pinned for it.
   */
  private applyAcceptance(partner: PartnerReport): void {
    const { code, hardwareId = '' } = partner;
    const requested = this.unansweredRequests.has(code) || (!!hardwareId && this.unansweredRequests.has(hardwareId));
    const registeredKeys = [hardwareId, code].filter((key) => key && this.pairedDevices.has(key));
    if (!requested && registeredKeys.length === 0) return;
    if (!requested && registeredKeys.some((key) => this.keyConflicts(key, partner.publicKey))) {
      console.warn(LogText.changedKeyIgnored(code));
      return;
    }
    this.unansweredRequests.settle(code, hardwareId);
    this.storePartner(partner);
    this.onPairResponseReceived?.(partner.name || code, Decision.accept);
  }

  private keyConflicts(deviceKey: string, publicKey: string | undefined): boolean {
    const pinned = this.getPinnedKey(deviceKey);
    return pinned !== undefined && pinned !== publicKey;
  }

  private storePartner(partner: PartnerReport): void {
    const deviceKey = this.registry.store(partner, this.hardwareToTemporaryMap);
    this.savePairedDevices();
    this.updateDevicesList();
    void this.createDeviceFolderLocally(deviceKey);
  }

  /** The partner unpaired this computer: forget it under its code and its hardware identifier. */
  private handleUnpairNotice(code: string): void {
    const hardwareId = this.peerKeyOf(code);
    this.registry.remove([code, hardwareId]);
    this.savePairedDevices();
    this.updateDevicesList();
    this.peerConnections.cleanupPeer(code);
    if (hardwareId !== code) this.peerConnections.cleanupPeer(hardwareId);
  }
}

/** Makes an engine with the given host commands and seams (tests pass fakes). */
export function createSyncEngine(deps: SyncEngineDeps): SyncEngine {
  return new SyncEngine(deps);
}
