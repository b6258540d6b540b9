// The engine reaches the browser only through these seams, so that tests can replace each
// one: the WebSocket, the key-value storage, timers and the clock, randomness, WebCrypto, the
// store of the identity key, WebRTC peer connections and the native alert. `browserSeams()`
// gives the real ones of the page.

/** The part of a WebSocket the engine uses (the browser's WebSocket and `ws` both fit). */
export interface SocketLike {
  readonly readyState: number;
  send(data: string): void;
  close(): void;
  onopen: ((event: unknown) => void) | null;
  onclose: ((event: unknown) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
}

/** `readyState` of a socket still opening, and of an open one. */
export const SOCKET_CONNECTING = 0;
export const SOCKET_OPEN = 1;

export type OpenSocket = (url: string) => SocketLike;

/** The part of `localStorage` the engine uses. */
export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export interface Timers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  now(): number;
}

/** Keeps the identity key pair of this installation across runs. */
export interface IdentityKeyStore {
  load(): Promise<CryptoKeyPair | null>;
  save(pair: CryptoKeyPair): Promise<void>;
}

/** The part of an RTCDataChannel the engine uses. */
export interface DataChannelLike {
  readonly label: string;
  readonly readyState: RTCDataChannelState;
  readonly bufferedAmount: number;
  binaryType: BinaryType;
  send(data: string | ArrayBuffer | ArrayBufferView): void;
  close(): void;
  onopen: ((event: unknown) => void) | null;
  onclose: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
}

/** The part of an RTCPeerConnection the engine uses. */
export interface PeerConnectionLike {
  readonly localDescription: RTCSessionDescriptionInit | null;
  readonly remoteDescription: RTCSessionDescriptionInit | null;
  readonly connectionState: string;
  readonly iceConnectionState: string;
  createDataChannel(label: string): DataChannelLike;
  createOffer(options?: RTCOfferOptions): Promise<RTCSessionDescriptionInit>;
  createAnswer(): Promise<RTCSessionDescriptionInit>;
  setLocalDescription(description: RTCSessionDescriptionInit): Promise<void>;
  setRemoteDescription(description: RTCSessionDescriptionInit): Promise<void>;
  addIceCandidate(candidate: RTCIceCandidateInit): Promise<void>;
  close(): void;
  /** The connection's statistics (the selected candidate pair among them); fakes may lack it. */
  getStats?(): Promise<{ forEach(visit: (stat: unknown) => void): void }>;
  onicecandidate: ((event: { candidate: { toJSON(): RTCIceCandidateInit } | null }) => void) | null;
  ondatachannel: ((event: { channel: DataChannelLike }) => void) | null;
  onconnectionstatechange: ((event: unknown) => void) | null;
  oniceconnectionstatechange: ((event: unknown) => void) | null;
  /** A STUN or TURN server could not be used (a relay's refusal carries its STUN error code); fakes may lack it. */
  onicecandidateerror?: ((event: { url?: string; errorCode?: number }) => void) | null;
}

export type CreatePeerConnection = (configuration: RTCConfiguration) => PeerConnectionLike;

export interface Seams {
  openSocket: OpenSocket;
  storage: KeyValueStorage;
  timers: Timers;
  /** A uniformly random number in [0, 1). */
  random: () => number;
  subtle: SubtleCrypto;
  identityKeyStore: IdentityKeyStore;
  createPeerConnection: CreatePeerConnection;
  /** Shows a native alert (the page's `window.alert`). */
  alert: (text: string) => void;
}

/** Timers that look up the global functions at each call (so test fake timers apply). */
export const globalTimers: Timers = {
  setTimeout: (run, ms) => setTimeout(run, ms),
  clearTimeout: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
  now: () => Date.now(),
};

export function memoryStorage(initial: Record<string, string> = {}): KeyValueStorage & { items: Map<string, string> } {
  const items = new Map(Object.entries(initial));
  return {
    items,
    getItem: (key) => items.get(key) ?? null,
    setItem: (key, value) => void items.set(key, String(value)),
  };
}

export function memoryKeyStore(): IdentityKeyStore {
  let stored: CryptoKeyPair | null = null;
  return {
    load: async () => stored,
    save: async (pair) => {
      stored = pair;
    },
  };
}

const KEY_DATABASE = 'tarvo-sync';
const KEY_OBJECT_STORE = 'identity';
const KEY_RECORD = 'identity-key';

function openKeyDatabase(): Promise<IDBDatabase> {
  return new Promise((resolve, reject) => {
    const request = indexedDB.open(KEY_DATABASE, 1);
    request.onupgradeneeded = () => request.result.createObjectStore(KEY_OBJECT_STORE);
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error);
  });
}

async function inKeyStore<T>(mode: IDBTransactionMode, action: (store: IDBObjectStore) => IDBRequest<T>): Promise<T> {
  const db = await openKeyDatabase();
  try {
    return await new Promise<T>((resolve, reject) => {
      const transaction = db.transaction(KEY_OBJECT_STORE, mode);
      const request = action(transaction.objectStore(KEY_OBJECT_STORE));
      transaction.oncomplete = () => resolve(request.result);
      transaction.onerror = () => reject(transaction.error);
      transaction.onabort = () => reject(transaction.error);
    });
  } finally {
    db.close();
  }
}

/** The key pair lives in the web profile's IndexedDB, which stores a CryptoKey as it is. */
export function indexedDbKeyStore(): IdentityKeyStore {
  return {
    load: async () => ((await inKeyStore('readonly', (store) => store.get(KEY_RECORD))) as CryptoKeyPair | undefined) ?? null,
    save: async (pair) => {
      await inKeyStore('readwrite', (store) => store.put(pair, KEY_RECORD));
    },
  };
}

export function browserSeams(): Seams {
  return {
    openSocket: (url) => new WebSocket(url) as unknown as SocketLike,
    storage: window.localStorage,
    timers: globalTimers,
    random: Math.random,
    subtle: window.crypto.subtle,
    identityKeyStore: indexedDbKeyStore(),
    createPeerConnection: (configuration) => new RTCPeerConnection(configuration) as unknown as PeerConnectionLike,
    alert: (text) => window.alert(text),
  };
}
