// Clipboard sync: the watcher that sends new local text, the handler of text from partners,
// sending to a chosen target, and the actions of the Clipboard tab. `lastSeenText` lives here,
// for the whole run: it keeps a text from bouncing between two computers.
import {
  maySendTo, recordOf, utf8Length, type DeviceListEntry, type DeviceSettingsMap, type HostCommands, type Language,
} from '@engine';
import type { Timers } from '../../shared/timers';
import { readAutoClipboard, type SettingsStorage } from '../../shared/storage';
import { fill, texts } from '../../shared/texts';
import { deviceLabel, localLabel, makeItem, type ClipboardItem } from './history';

export const WATCH_INTERVAL_MS = 2500;
export const RECEIVED_TOAST_MS = 3000;
export const SYNC_NOW_TOAST_MS = 3000;
export const SENT_TOAST_MS = 2000;
export const COPIED_TOAST_MS = 2000;
export const TOO_LARGE_TOAST_MS = 5000;
/** Longest clipboard text, in UTF-8 bytes, that is sent, applied or kept in the history. */
export const MAX_CLIPBOARD_BYTES = 1024 * 1024;

/** "all", or one device key. */
export type ClipboardTarget = string;
export const ALL_DEVICES = 'all';

/** What the sync reads of the application's state at each use. */
export interface ClipboardView {
  devices: readonly DeviceListEntry[];
  deviceSettings: DeviceSettingsMap;
  language: Language;
  clipboardTarget: ClipboardTarget;
}

export interface ClipboardSyncDeps {
  host: Pick<HostCommands, 'readClipboardText' | 'writeClipboardText'>;
  engine: {
    sendClipboardText(deviceKey: string, text: string): Promise<void>;
    getPairedDevices(): Map<string, string>;
  };
  storage: SettingsStorage;
  view(): ClipboardView;
  addToHistory(item: ClipboardItem): void;
  /** A toast: its name, the text it shows, and how long; a warning when `warning`, else a success. */
  notify(name: string, text: string, durationMs: number, warning?: boolean): void;
  now?(): number;
  random?(): number;
}

export interface ClipboardSync {
  readonly lastSeenText: string;
  /** One watcher pass; `stopped` is asked before the clipboard is read. */
  watcherPass(stopped?: () => boolean): Promise<void>;
  /** Text that a partner sent. */
  receive(deviceKey: string, text: string): Promise<void>;
  /** Sends a text to `target` (default: the chosen target); returns the keys it went to. */
  sendToTargets(text: string, target?: ClipboardTarget): string[];
  /** The "Sync Local Clipboard Now" button. */
  syncNow(): Promise<void>;
  /** "Send to..." of a history item, to one device. */
  sendItemTo(item: ClipboardItem, deviceKey: string): void;
  /** Copy of a history item back into the system clipboard. */
  copyBack(item: ClipboardItem): Promise<void>;
}

/** Online devices that may be sent to: every one not set to receive only from this computer. */
export function sendableDevices(devices: readonly DeviceListEntry[], settings: DeviceSettingsMap): DeviceListEntry[] {
  return devices.filter((device) => device.isOnline && maySendTo(recordOf(settings, device.id)));
}

/** The devices the target selector and "Send to..." offer: every online one, whatever its direction. */
export function menuDevices(devices: readonly DeviceListEntry[]): DeviceListEntry[] {
  return devices.filter((device) => device.isOnline);
}

/** The label of a device key among the devices, or null when it is not listed. */
export function labelOf(view: ClipboardView, deviceKey: string): string | null {
  const device = view.devices.find((entry) => entry.id === deviceKey);
  return device ? deviceLabel(view.deviceSettings, device.id, device.name) : null;
}

export function sentToText(language: Language, label: string): string {
  return fill(texts[language].sentTo, 'device', label);
}

const isBlank = (text: unknown): boolean => typeof text !== 'string' || text.trim() === '';

/** Larger than the clipboard sync carries; a text of fewer units than a third of the bound is never. */
export const isOversized = (text: string): boolean =>
  text.length > MAX_CLIPBOARD_BYTES || (text.length * 3 > MAX_CLIPBOARD_BYTES && utf8Length(text) > MAX_CLIPBOARD_BYTES);

export function createClipboardSync(deps: ClipboardSyncDeps): ClipboardSync {
  const now = deps.now ?? Date.now;
  const random = deps.random ?? Math.random;
  let lastSeenText = '';
  /**
   * Counts the writes of this program into the clipboard. A pass whose read was answered after
   * such a write began may hold the text the write replaced: taken as new, it would go out and
   * bounce back the text just received.
   */
  let ownWrites = 0;
  /** The oversized local text last noticed: told about once, not at every pass. */
  let noticedOversized = '';

  const send = (deviceKey: string, text: string) => {
    deps.engine.sendClipboardText(deviceKey, text).catch((error) => console.error('Failed to send clipboard text', error));
  };
  const recordLocal = (text: string) => deps.addToHistory(makeItem(text, localLabel(deps.view().language), now(), random));
  const noticeOversizedLocal = (text: string) => {
    noticedOversized = text;
    const language = deps.view().language;
    deps.notify(localLabel(language), texts[language].clipboardTooLargeLocal, TOO_LARGE_TOAST_MS, true);
  };

  // Without touching the last seen text: "Send to..." sends a history item, not the clipboard,
  // and remembering the item would make the next watcher pass send the unchanged clipboard
  // again, back to the computer it came from.
  const sendTo = (text: string, target?: ClipboardTarget): string[] => {
    if (isBlank(text) || isOversized(text)) return [];
    const view = deps.view();
    const chosen = target ?? view.clipboardTarget;
    const sendable = sendableDevices(view.devices, view.deviceSettings);
    const keys = (chosen === ALL_DEVICES ? sendable : sendable.filter((device) => device.id === chosen)).map((device) => device.id);
    keys.forEach((key) => send(key, text));
    return keys;
  };

  const sendToTargets = (text: string, target?: ClipboardTarget): string[] => {
    if (isBlank(text) || !deps.view().devices.some((device) => device.isOnline)) return [];
    lastSeenText = text;
    return sendTo(text, target);
  };

  return {
    get lastSeenText() {
      return lastSeenText;
    },

    async watcherPass(stopped = () => false) {
      if (stopped() || !readAutoClipboard(deps.storage)) return;
      const writesBefore = ownWrites;
      let text: string;
      try {
        text = await deps.host.readClipboardText();
      } catch {
        return;
      }
      // Compared and set in one step, before anything is sent: overlapping passes that read
      // the same text send it once.
      if (isBlank(text) || text === lastSeenText || ownWrites !== writesBefore) return;
      if (isOversized(text)) {
        if (text !== noticedOversized) noticeOversizedLocal(text);
        return;
      }
      lastSeenText = text;
      const view = deps.view();
      sendableDevices(view.devices, view.deviceSettings).forEach((device) => send(device.id, text));
      recordLocal(text);
    },

    async receive(deviceKey, text) {
      const label = deps.engine.getPairedDevices().get(deviceKey) || deviceKey;
      if (isOversized(text)) {
        const language = deps.view().language;
        deps.notify(label, fill(texts[language].clipboardTooLargeReceived, 'device', label), TOO_LARGE_TOAST_MS, true);
        return;
      }
      deps.addToHistory(makeItem(text, label, now(), random));
      if (!readAutoClipboard(deps.storage) || text === lastSeenText) return;
      lastSeenText = text;
      ownWrites++;
      try {
        await deps.host.writeClipboardText(text);
      } catch (error) {
        console.error('Failed to write to system clipboard', error);
        return;
      }
      deps.notify(label, fill(texts[deps.view().language].clipboardToastReceived, 'device', label), RECEIVED_TOAST_MS);
    },

    sendToTargets,

    async syncNow() {
      let text: string;
      try {
        text = await deps.host.readClipboardText();
      } catch (error) {
        console.error('Failed to read system clipboard', error);
        return;
      }
      if (isBlank(text)) return;
      if (isOversized(text)) return noticeOversizedLocal(text);
      const view = deps.view();
      const sentTo = sendToTargets(text, view.clipboardTarget);
      recordLocal(text);
      const language = deps.view().language;
      const name = texts[language].currentLocalClipboard;
      const message = sentTo.length === 0
        ? texts[language].clipboardNothingSent
        : view.clipboardTarget === ALL_DEVICES
          ? texts[language].clipboardToastSynced
          : sentToText(language, labelOf(view, view.clipboardTarget) ?? texts[language].selectedDevice);
      deps.notify(name, message, SYNC_NOW_TOAST_MS, sentTo.length === 0);
    },

    sendItemTo(item, deviceKey) {
      sendTo(item.text, deviceKey);
      const view = deps.view();
      const label = labelOf(view, deviceKey) ?? deviceKey;
      deps.notify(label, sentToText(view.language, label), SENT_TOAST_MS);
    },

    async copyBack(item) {
      lastSeenText = item.text;
      ownWrites++;
      try {
        await deps.host.writeClipboardText(item.text);
      } catch (error) {
        console.error('Failed to manual copy', error);
        return;
      }
      const language = deps.view().language;
      deps.notify(texts[language].copiedText, texts[language].clipboardCopySuccess, COPIED_TOAST_MS);
    },
  };
}

export interface FocusSource {
  addEventListener(type: 'focus', listener: () => void): void;
  removeEventListener(type: 'focus', listener: () => void): void;
}

/**
 * Starts the watcher: a pass now, every 2500 ms and whenever the window gains focus. The
 * returned function stops it; a pass begun after that does nothing.
 */
export function startWatcher(sync: Pick<ClipboardSync, 'watcherPass'>, timers: Pick<Timers, 'setInterval' | 'clearInterval'>, focus: FocusSource): () => void {
  let stopped = false;
  const isStopped = () => stopped;
  const pass = () => void sync.watcherPass(isStopped);
  pass();
  const interval = timers.setInterval(pass, WATCH_INTERVAL_MS);
  focus.addEventListener('focus', pass);
  return () => {
    stopped = true;
    timers.clearInterval(interval);
    focus.removeEventListener('focus', pass);
  };
}
