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
  minimizeWindow(): void;
  hideWindow(): void;
  setAlwaysOnTop(on: boolean): void;
  startWindowMove(): void;
  settingsJson: string;
  commandSocketJson: string;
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
