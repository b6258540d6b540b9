// The one way from the page to the desktop host: the channel object "tarvoHost" published
// through Qt WebChannel. The host injects qwebchannel.js and exposes the object only to the
// program's own page.

export interface RuntimeSettings {
  defaultServerUrl: string;
  updateBaseUrl: string;
  iceServers: RTCIceServer[];
  version: string;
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
  settingsJson: string;
  fileDrop: QtSignal<[string]>;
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

/** Encodes bytes as base64 in slices, which keeps the argument list of fromCharCode short. */
export function toBase64(bytes: Uint8Array): string {
  let binary = '';
  for (let i = 0; i < bytes.length; i += 8192) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 8192) as unknown as number[]);
  }
  return btoa(binary);
}

const BASE64_VALUES = (() => {
  const table = new Uint8Array(128);
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
  for (let i = 0; i < alphabet.length; i++) table[alphabet.charCodeAt(i)] = i;
  return table;
})();

/** Decodes standard padded base64 (as the host writes it) straight into bytes. */
export function fromBase64(text: string): Uint8Array {
  const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  const out = new Uint8Array((text.length / 4) * 3 - padding);
  const v = BASE64_VALUES;
  let o = 0;
  for (let i = 0; i < text.length; i += 4) {
    const n = (v[text.charCodeAt(i)] << 18) | (v[text.charCodeAt(i + 1)] << 12) |
      (v[text.charCodeAt(i + 2) & 127] << 6) | v[text.charCodeAt(i + 3) & 127];
    out[o++] = n >> 16;
    if (o < out.length) out[o++] = (n >> 8) & 0xff;
    if (o < out.length) out[o++] = n & 0xff;
  }
  return out;
}

/**
 * Calls a host command whose bytes travel as base64 (the argument `bytes`, when given, is the
 * command's bytes argument); a byte result resolves as a Uint8Array.
 */
export async function invokeWithBytes(name: string, args: object, bytes: Uint8Array = new Uint8Array(0)): Promise<unknown> {
  const host = await connectHost();
  const answer = await new Promise<string>((resolve) => host.invokeBytes(name, JSON.stringify(args), toBase64(bytes), resolve));
  const parsed = JSON.parse(answer) as { ok?: unknown; error?: string; bytes?: string };
  if ('error' in parsed) throw parsed.error;
  if (typeof parsed.bytes === 'string') return fromBase64(parsed.bytes);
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
