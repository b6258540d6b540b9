// The command line's commands as the running window carries them out (`tarvo-sync send`,
// `devices`, `status`, `clipboard send`): the host hands each request over, and the answers go
// back line by line until the one with the exit status. Files go through the engine's sendFile,
// one after another, as a drop on a device card sends them. No React here.
import {
  displayName, fileKey, maySendTo, readDeviceSettings, recordOf, ServerStatus,
  type CommandLineAnswer, type DeviceListEntry, type HostCommands, type TransferDetail,
  type TransferRoad, type TransferType,
} from '@engine';
import type { AppEvents } from '../app-events';
import type { AppEngine } from '../engine-port';
import { AppStorageKey, readText, writeText, type SettingsStorage } from '../storage';

export const Exit = { done: 0, failed: 1, unknownDevice: 3, offline: 4 } as const;

/** How long after the window's start an offline device is waited for: it may not have met it yet. */
export const MEETING_GRACE_MS = 20000;
/**
 * A device that has just come back may not take a connection yet: its queued files wait this
 * long first, and a file that fails is tried again as often as QUEUE_TRIES allows.
 */
export const QUEUE_SETTLE_MS = 3000;
export const QUEUE_TRIES = 3;
/** How long after a file's last byte went out the partner's word that it stored the file is awaited. */
export const DELIVERY_WAIT_MS = 60000;

/** A file of a send as the command line lists it; `relative` keeps its place under a folder that was named. */
export interface CommandFile {
  path: string;
  name: string;
  relative: string;
  size: number;
}

export interface CommandRequest {
  command?: unknown;
  to?: unknown;
  wait?: unknown;
  queue?: unknown;
  json?: unknown;
  files?: unknown;
}

/** A paired device as the commands list it. */
export interface ListedDevice {
  id: string;
  name: string;
  code: string;
  online: boolean;
  /** The road of its last transfer; null before any. */
  road: TransferRoad | null;
}

export interface CommandLineDeps {
  engine: Pick<AppEngine, 'getPairedDevices' | 'getDeviceCode' | 'sendFile' | 'sendClipboardText' | 'addToRecentlyProcessed'
    | 'getDeviceFolderOrPath' | 'localNetworkStatus' | 'serverUrl'>;
  host: Pick<HostCommands, 'readClipboardText'>;
  /** The device settings, and the queue of files for offline devices, which outlives a restart. */
  storage: SettingsStorage;
  events: AppEvents;
  answer(id: number, line: CommandLineAnswer): void;
  /** The window asks the user which device (the key), or null when the user declines. */
  pickDevice(count: number): Promise<string | null>;
  refresh(): void;
  timers: { setTimeout(run: () => void, ms: number): unknown; now(): number };
}

/** The files of a request, when it lists them well. */
export function filesOf(value: unknown): CommandFile[] | null {
  if (!Array.isArray(value) || value.length === 0) return null;
  const files = value.filter((file): file is CommandFile => typeof file === 'object' && file !== null
    && typeof file.path === 'string' && typeof file.name === 'string' && typeof file.size === 'number' && file.size >= 0);
  return files.length === value.length ? files : null;
}

/**
 * The device a name stands for: its hardware identifier or device code, else its name or
 * nickname, letter case aside each time; undefined when none or more than one device answers.
 */
export function resolveDevice(target: string, devices: ListedDevice[], names: (device: ListedDevice) => string[]): ListedDevice | undefined {
  const typed = target.toUpperCase();
  const exact = devices.find((device) => device.id.toUpperCase() === typed || (device.code !== '' && device.code.toUpperCase() === typed));
  if (exact) return exact;
  const wanted = target.toLocaleLowerCase();
  const named = devices.filter((device) => names(device).some((name) => name.toLocaleLowerCase() === wanted));
  return named.length === 1 ? named[0] : undefined;
}

export function deviceLines(devices: ListedDevice[]): string {
  if (devices.length === 0) return 'No device is paired yet.\n';
  const rows = devices.map((device) => [device.name, device.code || '-', device.id, device.online ? 'online' : 'offline', device.road ?? '-']);
  const header = ['NAME', 'CODE', 'ID', 'STATE', 'ROAD'];
  const widths = header.map((title, column) => Math.max(title.length, ...rows.map((row) => row[column].length)));
  return [header, ...rows].map((row) => row.map((cell, column) => cell.padEnd(widths[column])).join('  ').trimEnd()).join('\n') + '\n';
}

function unknownDeviceMessage(target: string, devices: ListedDevice[]): string {
  if (devices.length === 0) return `No device is called "${target}": no device is paired yet.`;
  const listed = devices.map((device) => `  ${device.name} (code ${device.code || '-'}, ${device.online ? 'online' : 'offline'})`);
  return [`No paired device is called "${target}". Paired devices:`, ...listed].join('\n');
}

/** The queue as stored: what does not read as files for a device is left out. */
function readQueue(storage: SettingsStorage): Map<string, CommandFile[]> {
  const queue = new Map<string, CommandFile[]>();
  try {
    const stored: unknown = JSON.parse(readText(storage, AppStorageKey.commandQueue) ?? '{}');
    for (const [key, files] of Object.entries(stored as Record<string, unknown>)) {
      const valid = filesOf(files);
      if (valid) queue.set(key, valid);
    }
  } catch {
    // An unreadable queue is an empty one.
  }
  return queue;
}

interface InFlight {
  type: TransferType;
  percent: number;
  bytes: number;
  size: number;
  road: TransferRoad;
}

export interface CommandLine {
  handle(id: number, request: CommandRequest): Promise<void>;
  /** The files waiting for each offline device (by its key). */
  queued(): ReadonlyMap<string, CommandFile[]>;
}

export function createCommandLine(deps: CommandLineDeps): CommandLine {
  const { engine, events, timers } = deps;
  const startedAt = timers.now();
  let online = new Set<string>();
  let serverStatus: ServerStatus = ServerStatus.disconnected;
  const roads = new Map<string, TransferRoad>();
  const inFlight = new Map<string, InFlight>();
  const queue = readQueue(deps.storage);
  const saveQueue = () => writeText(deps.storage, AppStorageKey.commandQueue, JSON.stringify(Object.fromEntries(queue)));
  const enqueue = (key: string, files: CommandFile[]) => {
    queue.set(key, [...(queue.get(key) ?? []), ...files]);
    saveQueue();
  };
  /** Each device's transfer reports, for the send that waits on it. */
  const watchers = new Map<string, Set<(percent: number, type: TransferType, detail?: TransferDetail) => void>>();

  events.on('devicesChanged', (list: DeviceListEntry[]) => {
    online = new Set(list.filter((device) => device.isOnline).map((device) => device.id));
    for (const key of [...queue.keys()]) if (online.has(key)) sendQueued(key);
  });
  events.on('serverStatus', (status) => { serverStatus = status; });
  events.on('progress', (key, percent, type, detail) => {
    if (detail) roads.set(key, detail.road ?? 'channel');
    if (type && detail) inFlight.set(key, { type, percent, bytes: detail.bytes, size: detail.size, road: detail.road ?? 'channel' });
    else inFlight.delete(key);
    for (const watcher of [...(watchers.get(key) ?? [])]) watcher(percent, type, detail);
  });

  const devices = (): ListedDevice[] => {
    const settings = readDeviceSettings(deps.storage);
    return [...engine.getPairedDevices()].map(([id, name]) => ({
      id,
      name: displayName(recordOf(settings, id), name),
      code: engine.getDeviceCode(id),
      online: online.has(id),
      road: roads.get(id) ?? null,
    }));
  };
  const names = (device: ListedDevice) => [device.name, engine.getPairedDevices().get(device.id) ?? ''];

  /** Whether the device is online now, or comes online while the window has just started. */
  const cameOnline = (key: string): Promise<boolean> => {
    const wait = startedAt + MEETING_GRACE_MS - timers.now();
    if (online.has(key) || wait <= 0) return Promise.resolve(online.has(key));
    return new Promise((resolve) => {
      const stop = events.on('devicesChanged', () => {
        if (!online.has(key)) return;
        stop();
        resolve(true);
      });
      timers.setTimeout(() => {
        stop();
        resolve(online.has(key));
      }, wait);
    });
  };

  /** Each device's files whose partner's word is awaited, by path. */
  const deliveries = new Map<string, Map<string, (stored: boolean) => void>>();
  events.on('delivered', (key, path, stored) => deliveries.get(key)?.get(path)?.(stored));

  /** The partner's word on the file sent from `path`: null once it stored it, else why not. */
  function deliveryOf(key: string, path: string): Promise<string | null> {
    const waiting = deliveries.get(key) ?? new Map<string, (stored: boolean) => void>();
    deliveries.set(key, waiting);
    return new Promise((resolve) => {
      const settle = (failure: string | null) => {
        if (waiting.get(path) !== take) return;
        waiting.delete(path);
        resolve(failure);
      };
      const take = (stored: boolean) => settle(stored ? null : 'the device refused it after all (the window tells why)');
      waiting.set(path, take);
      timers.setTimeout(() => settle('the device did not confirm that it stored it'), DELIVERY_WAIT_MS);
    });
  }

  /**
   * Sends one file: `sent` tells whether it went whole, `stored` then waits for the partner's
   * word. The engine reports every end of a transfer to the device (100 with its byte counts, or
   * 0 without them for a failure), and transfers to one device run one after another, so the
   * last end reported before the send settles is its own.
   */
  async function sendOne(key: string, file: CommandFile, progress?: (bytes: number) => void): Promise<{ sent: string | null; stored: Promise<string | null> }> {
    let ended: 'whole' | 'failed' | undefined;
    const watcher = (percent: number, type: TransferType, detail?: TransferDetail) => {
      // The end is told once the transfer is through, not at its last piece.
      if (type === 'sending' && detail?.size === file.size && detail.bytes < file.size) progress?.(detail.bytes);
      if (type === null) ended = detail ? 'whole' : 'failed';
    };
    const set = watchers.get(key) ?? new Set();
    watchers.set(key, set.add(watcher));
    // Listened for before the send: the word may come before the send settles.
    const stored = deliveryOf(key, file.path);
    const failed = (why: string) => {
      deliveries.get(key)?.get(file.path)?.(false);
      return { sent: why, stored };
    };
    try {
      engine.addToRecentlyProcessed(fileKey(engine.getDeviceFolderOrPath(key), file.name, file.size));
      await engine.sendFile(key, { name: file.name, size: file.size, path: file.path });
      return ended === 'whole' ? { sent: null, stored } : failed('the transfer failed (the window tells why)');
    } catch (error) {
      return failed(error instanceof Error ? error.message : String(error));
    } finally {
      set.delete(watcher);
    }
  }

  const pause = (ms: number) => new Promise<void>((resolve) => timers.setTimeout(resolve, ms));

  /**
   * Sends the files kept for the device; with `settle`, after it had time to take connections.
   * They leave the stored queue as their sending starts (one cut short by the program's end is
   * not sent again) and come back to it when the device goes away meanwhile.
   */
  function sendQueued(key: string, settle = true): void {
    const files = queue.get(key) ?? [];
    queue.delete(key);
    saveQueue();
    void (async () => {
      for (const [index, file] of files.entries()) {
        for (let tries = 1; ; tries++) {
          if (settle || tries > 1) await pause(QUEUE_SETTLE_MS);
          const failure = (await sendOne(key, file)).sent;
          if (!failure) break;
          if (!online.has(key)) {
            // Gone again: what is left waits for its next return.
            queue.set(key, [...files.slice(index), ...(queue.get(key) ?? [])]);
            saveQueue();
            return deps.refresh();
          }
          if (tries >= QUEUE_TRIES) {
            console.error(`${file.name} did not reach ${key}: ${failure}`);
            break;
          }
        }
        settle = false;
      }
      deps.refresh();
    })();
  }

  async function target(id: number, to: unknown, count = 0): Promise<ListedDevice | null> {
    const listed = devices();
    if (typeof to !== 'string' || to === '') {
      const key = await deps.pickDevice(count);
      const chosen = listed.find((device) => device.id === key);
      if (!chosen) deps.answer(id, { exit: Exit.failed, message: 'No device was chosen.' });
      return chosen ?? null;
    }
    const found = resolveDevice(to, listed, names);
    if (!found) deps.answer(id, { exit: Exit.unknownDevice, message: unknownDeviceMessage(to, listed) });
    return found ?? null;
  }

  async function send(id: number, request: CommandRequest): Promise<void> {
    const files = filesOf(request.files);
    if (!files) return deps.answer(id, { exit: Exit.failed, message: 'The request names no files.' });
    const device = await target(id, request.to, files.length);
    if (!device) return;
    if (!maySendTo(recordOf(readDeviceSettings(deps.storage), device.id))) {
      return deps.answer(id, { exit: Exit.failed, message: `${device.name} is set to receive only here: nothing is sent to it.` });
    }
    if (!(await cameOnline(device.id))) {
      if (request.queue !== true) {
        return deps.answer(id, { exit: Exit.offline, message: `${device.name} is offline (with --queue the files go once it is back).` });
      }
      enqueue(device.id, files);
      return deps.answer(id, { exit: Exit.done, message: `${device.name} is offline: ${files.length} file(s) go once it is back.` });
    }
    if (request.wait === false) {
      enqueue(device.id, files);
      sendQueued(device.id, false);
      return deps.answer(id, { exit: Exit.done, message: `Tarvo Sync sends ${files.length} file(s) to ${device.name}.` });
    }
    const failures: string[] = [];
    const storing: [CommandFile, Promise<string | null>][] = [];
    for (const file of files) {
      const { sent, stored } = await sendOne(device.id, file, (bytes) => deps.answer(id, { progress: { name: file.relative || file.name, bytes, size: file.size } }));
      if (sent) failures.push(`${file.relative || file.name}: ${sent}`);
      else {
        deps.answer(id, { progress: { name: file.relative || file.name, bytes: file.size, size: file.size } });
        storing.push([file, stored]);
      }
    }
    // A file counts once the device stored it, not when its last byte left.
    for (const [file, stored] of storing) {
      const failure = await stored;
      if (failure) failures.push(`${file.relative || file.name}: ${failure}`);
    }
    deps.refresh();
    if (failures.length) return deps.answer(id, { exit: Exit.failed, message: [`${failures.length} of ${files.length} file(s) did not reach ${device.name}:`, ...failures].join('\n') });
    deps.answer(id, { exit: Exit.done, message: `${files.length} file(s) sent to ${device.name}.` });
  }

  async function clipboard(id: number, request: CommandRequest): Promise<void> {
    const text = await deps.host.readClipboardText().catch(() => '');
    if (!text) return deps.answer(id, { exit: Exit.failed, message: 'The clipboard holds no text.' });
    const settings = readDeviceSettings(deps.storage);
    let targets: ListedDevice[];
    if (typeof request.to === 'string' && request.to !== '') {
      const device = await target(id, request.to);
      if (!device) return;
      if (!device.online) return deps.answer(id, { exit: Exit.offline, message: `${device.name} is offline.` });
      targets = [device];
    } else {
      targets = devices().filter((device) => device.online);
      if (targets.length === 0) return deps.answer(id, { exit: Exit.offline, message: 'No paired device is online.' });
    }
    targets = targets.filter((device) => maySendTo(recordOf(settings, device.id)));
    if (targets.length === 0) return deps.answer(id, { exit: Exit.failed, message: 'The device is set to receive only here: nothing is sent to it.' });
    for (const device of targets) await engine.sendClipboardText(device.id, text);
    deps.answer(id, { exit: Exit.done, message: `Clipboard text sent to ${targets.map((device) => device.name).join(', ')}.` });
  }

  function status(id: number, request: CommandRequest): void {
    const local = engine.localNetworkStatus();
    const connection = local.on
      ? { kind: 'local', state: local.available ? serverStatus : 'unavailable', computers: local.computers }
      : { kind: 'server', url: engine.serverUrl, state: serverStatus };
    const listed = devices();
    const transfers = [...inFlight].map(([key, transfer]) => ({
      device: listed.find((device) => device.id === key)?.name ?? key, ...transfer,
    }));
    const queued = [...queue].map(([key, files]) => ({ device: listed.find((device) => device.id === key)?.name ?? key, files: files.length }));
    if (request.json === true) return deps.answer(id, { exit: Exit.done, output: JSON.stringify({ connection, transfers, queued }) + '\n' });
    const lines = [
      local.on
        ? `Local network: ${connection.state}, ${local.computers} computer(s)`
        : `Server ${engine.serverUrl || '(none)'}: ${connection.state}`,
      transfers.length === 0 ? 'No transfers in flight.' : 'Transfers in flight:',
      ...transfers.map((transfer) => `  ${transfer.type} ${transfer.device}: ${transfer.percent}% of ${transfer.size} bytes (${transfer.road})`),
      ...queued.map((entry) => `  waiting for ${entry.device}: ${entry.files} file(s)`),
    ];
    deps.answer(id, { exit: Exit.done, output: lines.join('\n') + '\n' });
  }

  return {
    async handle(id, request) {
      try {
        switch (request.command) {
          case 'send': return await send(id, request);
          case 'clipboard-send': return await clipboard(id, request);
          case 'status': return status(id, request);
          case 'devices': {
            const listed = devices();
            const output = request.json === true
              ? JSON.stringify(listed.map(({ name, code, online: isOnline, road, id: key }) => ({ name, code, online: isOnline, road, id: key }))) + '\n'
              : deviceLines(listed);
            return deps.answer(id, { exit: Exit.done, output });
          }
          default:
            return deps.answer(id, { exit: Exit.failed, message: `This Tarvo Sync does not know the command "${String(request.command)}".` });
        }
      } catch (error) {
        deps.answer(id, { exit: Exit.failed, message: `The command failed: ${error instanceof Error ? error.message : String(error)}` });
      }
    },
    queued: () => queue,
  };
}
