// The one way from the page to the desktop host: the channel object "tarvoHost" published
// through Qt WebChannel. The host injects qwebchannel.js and exposes the object only to the
// program's own page.
import type { LocalNetworkLink, LocalNetworkState } from '../local-network';
import type { FolderScan } from './commands';
import { parseWatchedChanges, type WatchedChanges } from './watch-report';

export interface RuntimeSettings {
  defaultServerUrl: string;
  updateBaseUrl: string;
  iceServers: RTCIceServer[];
  version: string;
  /** Files smaller than this take the data channel even where the direct link could carry them. */
  directMinBytes?: number;
  /** Whether the page publishes its tools for tests and benchmarks (window.__tarvoDebug). */
  debugHook?: boolean;
}

/** A file drop event of the window: positions are physical pixels of the content area. */
export type FileDropEvent =
  | { kind: 'enter'; paths: string[]; x: number; y: number }
  | { kind: 'over'; x: number; y: number }
  | { kind: 'drop'; paths: string[]; x: number; y: number }
  | { kind: 'leave' };

interface QtSignal<A extends unknown[]> {
  connect(handler: (...args: A) => void): void;
  disconnect(handler: (...args: A) => void): void;
}

/** The methods of the host object as Qt WebChannel presents them (results via callback). */
export interface HostObject {
  invoke(name: string, argsJson: string, done: (answer: string) => void): void;
  invokeBytes(name: string, argsJson: string, bytesBase64: string, done: (answer: string) => void): void;
  minimizeWindow(): void;
  hideWindow(): void;
  setAlwaysOnTop(on: boolean): void;
  startWindowMove(): void;
  setLocalNetwork(on: boolean, done: (stateJson: string) => void): void;
  skipLocalHub(hub: string): void;
  settingsJson: string;
  fileDrop: QtSignal<[string]>;
  directEvent: QtSignal<[string]>;
  localNetworkChanged: QtSignal<[string]>;
  /** Absent from hosts that do not watch the sync folders. */
  watchFolders?(scansJson: string, done?: (changesJson: string) => void): void;
  /** What changed, by folder (a watch report's JSON); absent from older hosts. */
  foldersChanged?: QtSignal<[string?]>;
  /** Absent from hosts without a command line. */
  followCommandLine?(): void;
  answerCommandLine?(id: number, lineJson: string): void;
  commandLineRequest?: QtSignal<[number, string]>;
}

declare global {
  interface Window {
    qt?: { webChannelTransport: unknown };
    QWebChannel?: new (transport: unknown, ready: (channel: { objects: Record<string, unknown> }) => void) => unknown;
  }
}

let hostPromise: Promise<HostObject> | null = null;

/** Resolves with the host object once the channel is up; the same promise for every caller. */
export function connectHost(): Promise<HostObject> {
  if (!hostPromise) {
    hostPromise = new Promise((resolve, reject) => {
      const { qt, QWebChannel } = window;
      if (!qt || !QWebChannel) {
        reject(new Error('The desktop host is not available'));
        return;
      }
      new QWebChannel(qt.webChannelTransport, (channel) => {
        const host = channel.objects.tarvoHost as HostObject | undefined;
        if (host) resolve(host);
        else reject(new Error('The desktop host did not publish its object'));
      });
    });
  }
  return hostPromise;
}

export async function runtimeSettings(): Promise<RuntimeSettings> {
  const host = await connectHost();
  return JSON.parse(host.settingsJson) as RuntimeSettings;
}

/** Calls a host command; resolves with its value or rejects with its error text. */
export async function invokeRaw(name: string, args: object = {}): Promise<unknown> {
  const host = await connectHost();
  const answer = await new Promise<string>((resolve) => host.invoke(name, JSON.stringify(args), resolve));
  const parsed = JSON.parse(answer) as { ok?: unknown; error?: string };
  if ('error' in parsed) throw parsed.error;
  return parsed.ok ?? null;
}

const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

// Every file piece sent or received passes through the two functions below, so both were
// measured in the page's engine: btoa over a binary string, TextDecoder and a fresh typed
// array per piece each cost more than the conversion itself. Encoding builds the text sixteen
// characters at a time; decoding lets TextEncoder copy the ASCII text into a scratch buffer
// that lives as long as the page and reads it two characters per table look-up.

/** For each pair of base64 characters (first in the high byte), the 12 bits it stands for. */
const DECODE_PAIRS = (() => {
  const table = new Uint16Array(65536);
  for (let a = 0; a < 64; a++) {
    for (let b = 0; b < 64; b++) table[(ALPHABET.charCodeAt(a) << 8) | ALPHABET.charCodeAt(b)] = (a << 6) | b;
    table[(ALPHABET.charCodeAt(a) << 8) | 61] = a << 6; // a character before the padding "="
  }
  return table;
})();

const ALPHABET_CODES = Uint8Array.from(ALPHABET, (char) => char.charCodeAt(0));
const asciiEncoder = new TextEncoder();
let decodeScratch = new Uint8Array(0);

/** Encodes bytes as standard padded base64. */
export function toBase64(bytes: Uint8Array): string {
  const c = ALPHABET_CODES;
  const parts: string[] = [];
  const whole = bytes.length - (bytes.length % 12);
  for (let i = 0; i < whole; i += 12) {
    const a = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    const b = (bytes[i + 3] << 16) | (bytes[i + 4] << 8) | bytes[i + 5];
    const d = (bytes[i + 6] << 16) | (bytes[i + 7] << 8) | bytes[i + 8];
    const e = (bytes[i + 9] << 16) | (bytes[i + 10] << 8) | bytes[i + 11];
    parts.push(String.fromCharCode(
      c[a >> 18], c[(a >> 12) & 63], c[(a >> 6) & 63], c[a & 63],
      c[b >> 18], c[(b >> 12) & 63], c[(b >> 6) & 63], c[b & 63],
      c[d >> 18], c[(d >> 12) & 63], c[(d >> 6) & 63], c[d & 63],
      c[e >> 18], c[(e >> 12) & 63], c[(e >> 6) & 63], c[e & 63],
    ));
  }
  for (let i = whole; i < bytes.length; i += 3) {
    const left = bytes.length - i;
    const group = (bytes[i] << 16) | (left > 1 ? bytes[i + 1] << 8 : 0) | (left > 2 ? bytes[i + 2] : 0);
    parts.push(String.fromCharCode(c[group >> 18], c[(group >> 12) & 63], left > 1 ? c[(group >> 6) & 63] : 61, left > 2 ? c[group & 63] : 61));
  }
  return parts.join('');
}

/**
 * Decodes standard padded base64 (as the host writes it) into bytes: into the given buffer
 * when it has room (the result is then a view of it), else into a new one.
 */
export function fromBase64(text: string, into?: Uint8Array): Uint8Array {
  if (decodeScratch.length < text.length) decodeScratch = new Uint8Array(Math.max(text.length, 43692));
  const chars = decodeScratch;
  const { read, written } = asciiEncoder.encodeInto(text, chars);
  if (read !== text.length || written !== text.length || text.length % 4 !== 0) throw new Error('The host answered bytes that are not base64');
  const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  const length = (text.length / 4) * 3 - padding;
  const out = into && into.length >= length ? into : new Uint8Array(length);
  const pairs = DECODE_PAIRS;
  const whole = padding ? written - 4 : written;
  let o = 0;
  for (let i = 0; i < whole; i += 4) {
    const group = (pairs[(chars[i] << 8) | chars[i + 1]] << 12) | pairs[(chars[i + 2] << 8) | chars[i + 3]];
    out[o] = group >> 16;
    out[o + 1] = group >> 8;
    out[o + 2] = group;
    o += 3;
  }
  if (padding) {
    const group = (pairs[(chars[whole] << 8) | chars[whole + 1]] << 12) | pairs[(chars[whole + 2] << 8) | chars[whole + 3]];
    out[o] = group >> 16;
    if (padding === 1) out[o + 1] = group >> 8;
  }
  return out.length === length ? out : out.subarray(0, length);
}

/**
 * Calls a host command whose bytes travel as base64 (the argument `bytes`, when given, is the
 * command's bytes argument); a byte result resolves as a Uint8Array, a view of `into` when that
 * buffer has room.
 */
export function invokeWithBytes(name: string, args: object, bytes: Uint8Array = new Uint8Array(0), into?: Uint8Array): Promise<unknown> {
  // Encoded at once, and the bytes not handed on: a received frame can then be collected while
  // its write waits for the host, instead of outliving many collections and piling up.
  try {
    return invokeEncoded(name, JSON.stringify(args), toBase64(bytes), into);
  } catch (error) {
    return Promise.reject(error);
  }
}

async function invokeEncoded(name: string, argsJson: string, bytesBase64: string, into?: Uint8Array): Promise<unknown> {
  const host = await connectHost();
  const answer = await new Promise<string>((resolve) => host.invokeBytes(name, argsJson, bytesBase64, resolve));
  // A byte result comes as bare base64 text; every other answer is a JSON object.
  if (!answer.startsWith('{')) return fromBase64(answer, into);
  const parsed = JSON.parse(answer) as { ok?: unknown; error?: string };
  if ('error' in parsed) throw parsed.error;
  return parsed.ok ?? null;
}

export const windowControls = {
  minimize: async () => (await connectHost()).minimizeWindow(),
  hide: async () => (await connectHost()).hideWindow(),
  setAlwaysOnTop: async (on: boolean) => (await connectHost()).setAlwaysOnTop(on),
  startMove: async () => (await connectHost()).startWindowMove(),
};

export async function onFileDrop(handler: (event: FileDropEvent) => void): Promise<() => void> {
  const host = await connectHost();
  const listener = (json: string) => handler(JSON.parse(json) as FileDropEvent);
  host.fileDrop.connect(listener);
  return () => host.fileDrop.disconnect(listener);
}

/** The direct link's events (JSON), for as long as the page lives. */
export async function onDirectEvent(handler: (json: string) => void): Promise<void> {
  const host = await connectHost();
  host.directEvent.connect(handler);
}

/** The host's local network: its hub, announcement and election (see local-network.ts). */
export const localNetworkLink: LocalNetworkLink = {
  setEnabled: async (on) => {
    const host = await connectHost();
    return JSON.parse(await new Promise<string>((resolve) => host.setLocalNetwork(on, resolve))) as LocalNetworkState;
  },
  skip: (hub) => void connectHost().then((host) => host.skipLocalHub(hub), () => undefined),
  onChange: (listener) => void connectHost().then(
    (host) => host.localNetworkChanged.connect((json) => listener(JSON.parse(json) as LocalNetworkState)),
    () => undefined,
  ),
};

/**
 * The host's watch on the sync folders: it tells soon after a file changes in one of them, and
 * which, so that the refresh does not wait for its timer and scans only that. `watch` answers
 * the watch's first report (the folders it watches only in part), undefined from a host that
 * does not say; `onChange` returns the way to stop.
 */
export const folderWatch = {
  watch: (scans: FolderScan[]): Promise<WatchedChanges | undefined> => connectHost().then(
    (host) => new Promise<WatchedChanges | undefined>((resolve) => {
      if (!host.watchFolders) return resolve(undefined);
      host.watchFolders(JSON.stringify(scans), (json) => resolve(parseWatchedChanges(json)));
    }),
    () => undefined,
  ),
  onChange: (listener: (changes: WatchedChanges | undefined) => void): (() => void) => {
    const forward = (json?: string) => listener(parseWatchedChanges(json));
    const host = connectHost().then((found) => {
      found.foldersChanged?.connect(forward);
      return found;
    }, () => undefined);
    return () => void host.then((found) => found?.foldersChanged?.disconnect(forward));
  },
};

/** One answer line to a command of the command line; the one with `exit` is its last. */
export type CommandLineAnswer =
  | { progress: { name: string; bytes: number; size: number } }
  | { exit: number; message?: string; output?: string };

/**
 * The command line's commands (`tarvo-sync send ...`) that the host hands to the page: each
 * request is its JSON object, answered with `answer` lines until one with `exit`. Following
 * starts the delivery; requests that came before wait in the host until then.
 */
export const commandLineLink = {
  /** Delivers the requests to `handler` until the returned function is called. */
  follow: (handler: (id: number, request: unknown) => void): (() => void) => {
    const listener = (id: number, json: string) => handler(id, JSON.parse(json));
    const host = connectHost().then((found) => {
      found.commandLineRequest?.connect(listener);
      found.followCommandLine?.();
      return found;
    }, () => undefined);
    return () => void host.then((found) => found?.commandLineRequest?.disconnect(listener));
  },
  answer: (id: number, line: CommandLineAnswer): void => void connectHost().then((host) => host.answerCommandLine?.(id, JSON.stringify(line)), () => undefined),
};
