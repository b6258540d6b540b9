// Two computers for unit tests of peer connections and the data-channel protocol: engines with
// real peer links over fake WebRTC, paired with each other (keys pinned), signaling through a
// fake relay, and hosts whose disk is in memory.
import { SyncEngine } from '../engine';
import { createHostCommands, type HostCommands } from '../host/commands';
import { IDENTITY_KEY_ALGORITHM, loadOrCreateIdentityKey } from '../pairing/identity-key';
import { PeerLinks } from '../peers/peer-links';
import { RESUME_BLOCK_BYTES, StorageKey } from '../protocol';
import { globalTimers, memoryKeyStore, memoryStorage, type IdentityKeyStore, type KeyValueStorage } from '../seams';
import { FakeRtc } from './fake-rtc';
import type { TransferDetail } from '../transfers/progress';
import { FakeRelay, FakeSocket, joined, settle } from './fakes';

export interface SaveCall {
  tempId: string;
  deviceFolder: string;
  fileName: string;
  chunk: number;
  isFirst: boolean;
  isLast: boolean;
}

/** A host whose files live in memory: sources to read, temporary files, and files that landed. */
export class FakeDisk {
  readonly sources = new Map<string, Uint8Array>();
  /** `tempId` → the pieces written so far. */
  readonly temps = new Map<string, Uint8Array[]>();
  /** "{folder}/{name}" → content. */
  readonly landed = new Map<string, Uint8Array>();
  readonly calls: { name: string; args: Record<string, unknown> }[] = [];
  /** Makes a save fail with the returned text. */
  failSave?: (call: SaveCall) => string | undefined;
  /** Answers arrive this many ms after the call, still in call order (0: at once). */
  answerDelay = 0;
  /** Runs after each read is answered. */
  afterRead?: (offset: number) => void;
  /** The bytes `get_free_space` and `get_folder_room` answer (null, as a host without the commands, when not set); one file system holds every folder. */
  freeSpace?: number;
  /** The path `copy_file_locally` answers with (null when not set). */
  keptAs?: (args: Record<string, unknown>) => string;
  /** Each source's last-write time for `get_file_stamp` (1 when not set). */
  readonly modified = new Map<string, number>();
  /** Partials kept for resuming, as the host keeps them: `tempId` → the file announced and the bytes its record vouches for. */
  readonly partials = new Map<string, { file: string; recorded: number }>();
  readonly host: HostCommands;

  constructor(computerName: string, hardwareId: string) {
    this.host = createHostCommands({
      call: async (name, args, bytes, into) => {
        if (this.answerDelay) await new Promise((resolve) => setTimeout(resolve, this.answerDelay));
        this.calls.push({ name, args: bytes ? { ...args, chunk: bytes.value.length } : args });
        switch (name) {
          case 'get_computer_name':
            return computerName;
          case 'get_hardware_id':
            return hardwareId;
          case 'save_file_chunk':
            return this.save({ ...(args as Omit<SaveCall, 'chunk'>), chunk: bytes?.value.length ?? 0 }, bytes?.value ?? new Uint8Array(0));
          case 'read_file_chunk': {
            const { filePath, offset, length } = args as { filePath: string; offset: number; length: number };
            const source = this.sources.get(filePath);
            if (!source) throw 'No such file or directory (os error 2)';
            const bytes = source.slice(offset, offset + length);
            this.afterRead?.(offset);
            // As the real transport does: the answer lands in the caller's buffer when it has room.
            if (!into || into.length < bytes.length) return bytes;
            into.set(bytes);
            return into.subarray(0, bytes.length);
          }
          case 'delete_temp_file':
            this.temps.delete(args.tempId as string);
            this.partials.delete(args.tempId as string);
            return null;
          case 'delete_file':
            this.landed.delete(`${args.deviceFolder}/${args.fileName}`);
            return null;
          case 'set_aside':
            this.landed.delete(`${args.deviceFolder}/${args.fileName}`);
            return `${args.deviceFolder}/.versions/${args.fileName}`;
          case 'get_free_space':
            return this.freeSpace ?? null;
          case 'get_folder_room': {
            if (this.freeSpace === undefined) return null;
            const disk = { disk: 'disk', free: this.freeSpace };
            return { temp: disk, folder: disk };
          }
          case 'copy_file_locally':
            return this.keptAs?.(args) ?? null;
          case 'get_file_stamp': {
            const source = this.sources.get(args.filePath as string);
            if (!source) throw 'الملف غير موجود';
            return { size: source.length, modified: this.modified.get(args.filePath as string) ?? 1 };
          }
          case 'open_partial':
            return this.openPartial(args as { tempId: string; partner: string; path: string; size: number; modified: number });
          case 'move_file': {
            const from = `${args.deviceFolder}/${args.from}`;
            const to = `${args.deviceFolder}/${args.to}`;
            const content = this.landed.get(from);
            if (!content || this.landed.has(to)) throw 'Not the copy last exchanged';
            this.landed.delete(from);
            this.landed.set(to, content);
            return `/sync/${to}`;
          }
          default:
            return null;
        }
      },
    });
  }

  /** As the host: an earlier partial of the same file takes the new name, cut after what its record vouches for. */
  private openPartial({ tempId, ...file }: { tempId: string; partner: string; path: string; size: number; modified: number }): number {
    const key = JSON.stringify(file);
    const earlier = [...this.partials].find(([, partial]) => partial.file === key);
    let held = 0;
    if (earlier) {
      const [id, partial] = earlier;
      const bytes = this.contentOf(id).slice(0, partial.recorded);
      this.partials.delete(id);
      this.temps.delete(id);
      this.temps.set(tempId, [bytes]);
      held = partial.recorded;
    }
    this.partials.set(tempId, { file: key, recorded: held });
    return held;
  }

  /** The temporary file of `tempId` as one piece. */
  contentOf(tempId: string): Uint8Array {
    const pieces = this.temps.get(tempId) ?? [];
    const content = new Uint8Array(pieces.reduce((total, piece) => total + piece.length, 0));
    pieces.reduce((offset, piece) => (content.set(piece, offset), offset + piece.length), 0);
    return content;
  }

  get saves(): SaveCall[] {
    return this.calls.filter((call) => call.name === 'save_file_chunk').map((call) => call.args as unknown as SaveCall);
  }

  callsOf(name: string): Record<string, unknown>[] {
    return this.calls.filter((call) => call.name === name).map((call) => call.args);
  }

  private save(call: SaveCall, chunk: Uint8Array): string {
    const failure = this.failSave?.(call);
    if (failure) throw failure;
    const pieces = (!call.isFirst && this.temps.get(call.tempId)) || [];
    pieces.push(chunk.slice());
    this.temps.set(call.tempId, pieces);
    // As the host: a file kept for resuming has each block it holds whole recorded.
    const partial = this.partials.get(call.tempId);
    if (partial) partial.recorded = Math.floor(pieces.reduce((total, piece) => total + piece.length, 0) / RESUME_BLOCK_BYTES) * RESUME_BLOCK_BYTES;
    if (!call.isLast) return 'Chunk saved';
    const content = this.contentOf(call.tempId);
    this.partials.delete(call.tempId);
    let target = `${call.deviceFolder}/${call.fileName}`;
    for (let n = 2; this.landed.has(target); n++) target = `${call.deviceFolder}/${call.fileName} (${n})`;
    this.landed.set(target, content);
    this.temps.delete(call.tempId);
    return `/sync/${target}`;
  }
}

export interface Computer {
  engine: SyncEngine;
  links: PeerLinks;
  disk: FakeDisk;
  storage: KeyValueStorage & { items: Map<string, string> };
  socket: FakeSocket;
  /** This computer's hardware identifier: its device key on the partner. */
  hardwareId: string;
  code: string;
  publicKey: string;
  progress: [string, number, string | null][];
  /** The detail of each progress report, in the same order (undefined where it had none). */
  details: (TransferDetail | undefined)[];
  errors: string[];
  alerts: string[];
  clipboard: [string, string][];
  filesReceived: number;
  /** The partners' word on files sent from a path: [partner, path, stored]. */
  delivered: [string, string, boolean][];
}

export interface Identity {
  store: IdentityKeyStore;
  publicKey: string;
  keyPair: CryptoKeyPair;
}

export async function makeIdentity(): Promise<Identity> {
  const store = memoryKeyStore();
  const keyPair = (await crypto.subtle.generateKey(IDENTITY_KEY_ALGORITHM, false, ['sign', 'verify'])) as CryptoKeyPair;
  await store.save(keyPair);
  const { publicKey } = await loadOrCreateIdentityKey(crypto.subtle, store);
  return { store, publicKey, keyPair };
}

export interface ComputerSetup {
  name: string;
  hardwareId: string;
  code: string;
  identity: Identity;
  /** The partner as this computer registered it. */
  partner: { name: string; hardwareId: string; code: string; publicKey?: string };
  stored?: Record<string, string>;
}

export async function startComputer(setup: ComputerSetup, rtc: FakeRtc, relay: FakeRelay): Promise<Computer> {
  const { partner } = setup;
  const storage = memoryStorage({
    [StorageKey.myDeviceId]: setup.code,
    [StorageKey.pairedDevices]: JSON.stringify({ [partner.hardwareId]: partner.name }),
    [StorageKey.stableDevices]: JSON.stringify([partner.hardwareId]),
    [StorageKey.deviceTempIds]: JSON.stringify({ [partner.hardwareId]: partner.code }),
    [StorageKey.deviceKeys]: JSON.stringify(partner.publicKey ? { [partner.hardwareId]: partner.publicKey } : {}),
    ...setup.stored,
  });
  const disk = new FakeDisk(setup.name, setup.hardwareId);
  const sockets: FakeSocket[] = [];
  const computer = {
    disk,
    storage,
    hardwareId: setup.hardwareId,
    code: setup.code,
    publicKey: setup.identity.publicKey,
    progress: [],
    details: [],
    errors: [],
    alerts: [],
    clipboard: [],
    filesReceived: 0,
    delivered: [],
  } as unknown as Computer;
  const seams = {
    openSocket: (url: string) => {
      const socket = new FakeSocket(url, relay);
      sockets.push(socket);
      return socket;
    },
    storage,
    timers: globalTimers,
    random: Math.random,
    subtle: crypto.subtle,
    identityKeyStore: setup.identity.store,
    createPeerConnection: rtc.create,
    alert: (text: string) => void computer.alerts.push(text),
  };
  const engine = new SyncEngine({
    host: disk.host,
    seams,
    peerConnections: (context) => (computer.links = new PeerLinks(context, { host: disk.host, seams })),
  });
  computer.engine = engine;
  engine.onProgress = (key, percent, type, detail) => {
    computer.progress.push([key, percent, type]);
    computer.details.push(detail);
  };
  engine.onErrorCallback = (message) => void computer.errors.push(message);
  engine.onClipboardReceived = (key, text) => void computer.clipboard.push([key, text]);
  engine.onFileReceived = () => void computer.filesReceived++;
  engine.onDelivered = (key, path, stored) => void computer.delivered.push([key, path, stored]);
  await engine.identityKeyReady;
  await settle();
  engine.connect('ws://signal.test', 'GROUP-1');
  computer.socket = sockets[sockets.length - 1];
  computer.socket.accept();
  await joined(computer.socket);
  // The identity exchange would map the partner's hardware identifier to its code.
  engine.hardwareToTemporaryMap.set(partner.hardwareId, partner.code);
  return computer;
}

/** Desk PC (A) and Laptop (B), paired with each other, keys pinned on both sides. */
export async function twoComputers(stored: { a?: Record<string, string>; b?: Record<string, string> } = {}) {
  const rtc = new FakeRtc();
  const relay = new FakeRelay();
  const [idA, idB] = [await makeIdentity(), await makeIdentity()];
  const a = await startComputer(
    { name: 'Desk PC', hardwareId: 'HWAAAA', code: 'CODEA1', identity: idA, partner: { name: 'Laptop', hardwareId: 'HWBBBB', code: 'CODEB1', publicKey: idB.publicKey }, stored: stored.a },
    rtc,
    relay,
  );
  const b = await startComputer(
    { name: 'Laptop', hardwareId: 'HWBBBB', code: 'CODEB1', identity: idB, partner: { name: 'Desk PC', hardwareId: 'HWAAAA', code: 'CODEA1', publicKey: idA.publicKey }, stored: stored.b },
    rtc,
    relay,
  );
  return { a, b, rtc, relay, idA, idB };
}

/** Bytes 0, 1, 2, ... (mod 251) of the given length: a content whose every offset shows. */
export function pattern(length: number, seed = 0): Uint8Array {
  const bytes = new Uint8Array(length);
  for (let i = 0; i < length; i++) bytes[i] = (i + seed) % 251;
  return bytes;
}
