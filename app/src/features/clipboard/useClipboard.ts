// The clipboard feature's state for the root view: history, the auto-sync switch, the target
// of the button, the open menus, the watcher's life, and the actions of the Clipboard tab.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { DeviceListEntry, DeviceSettingsMap, HostCommands, Language } from '@engine';
import { windowTimers } from '../../shared/timers';
import { AppStorageKey, readAutoClipboard, readClipboardHistory, writeText, type SettingsStorage } from '../../shared/storage';
import { addItem, clearStoredHistory, removeItem, storeHistory, validHistory, type ClipboardItem } from './history';
import { ALL_DEVICES, createClipboardSync, startWatcher, type ClipboardSyncDeps, type ClipboardTarget } from './sync';

export interface ClipboardFeatureArgs {
  host: Pick<HostCommands, 'readClipboardText' | 'writeClipboardText' | 'openUrl'>;
  engine: ClipboardSyncDeps['engine'];
  storage: SettingsStorage & Pick<Storage, 'removeItem'>;
  devices: DeviceListEntry[];
  deviceSettings: DeviceSettingsMap;
  language: Language;
  /** A toast that shows `text`: a success, or a warning when `warning`. */
  notify(name: string, text: string, durationMs: number, warning?: boolean): void;
}

/** Elements that carry this attribute belong to an open clipboard menu. */
export const MENU_ATTRIBUTE = 'data-clip-menu';

export function useClipboardFeature(args: ClipboardFeatureArgs) {
  const { host, engine, storage, devices, deviceSettings, language } = args;
  const [history, setHistory] = useState<ClipboardItem[]>(() => validHistory(readClipboardHistory(storage)));
  const [autoClipboard, setAutoClipboardState] = useState(() => readAutoClipboard(storage));
  const [clipboardTarget, setClipboardTargetState] = useState<ClipboardTarget>(ALL_DEVICES);
  const [targetMenuOpen, setTargetMenuOpen] = useState(false);
  const [sendToMenuFor, setSendToMenuFor] = useState<string | null>(null);

  // What the sync reads at each use.
  const historyRef = useRef(history);
  const viewRef = useRef({ devices, deviceSettings, language, clipboardTarget });
  viewRef.current = { devices, deviceSettings, language, clipboardTarget };
  const notifyRef = useRef(args.notify);
  notifyRef.current = args.notify;

  const changeHistory = useCallback((next: ClipboardItem[]) => {
    historyRef.current = next;
    storeHistory(storage, next);
    setHistory(next);
  }, [storage]);

  const sync = useMemo(() => createClipboardSync({
    host,
    engine,
    storage,
    view: () => viewRef.current,
    addToHistory: (item) => changeHistory(addItem(historyRef.current, item)),
    notify: (name, text, ms, warning) => notifyRef.current(name, text, ms, warning),
  }), [host, engine, storage, changeHistory]);

  // The watcher: started anew whenever the devices, their settings or the language change.
  useEffect(() => startWatcher(sync, windowTimers, window), [sync, devices, deviceSettings, language]);

  // A mouse-down outside an open menu closes it.
  useEffect(() => {
    if (!targetMenuOpen && sendToMenuFor === null) return undefined;
    const onMouseDown = (event: MouseEvent) => {
      const inside = (event.target as Element | null)?.closest?.(`[${MENU_ATTRIBUTE}]`)?.getAttribute(MENU_ATTRIBUTE);
      if (inside !== 'target') setTargetMenuOpen(false);
      if (inside !== 'send-to') setSendToMenuFor(null);
    };
    window.addEventListener('mousedown', onMouseDown, true);
    return () => window.removeEventListener('mousedown', onMouseDown, true);
  }, [targetMenuOpen, sendToMenuFor]);

  const setAutoClipboard = useCallback((on: boolean) => {
    setAutoClipboardState(on);
    writeText(storage, AppStorageKey.autoClipboard, on ? 'true' : 'false');
  }, [storage]);

  const chooseTarget = useCallback((target: ClipboardTarget) => {
    setClipboardTargetState(target);
    viewRef.current = { ...viewRef.current, clipboardTarget: target };
    setTargetMenuOpen(false);
  }, []);

  const sendItemTo = useCallback((item: ClipboardItem, deviceKey: string) => {
    sync.sendItemTo(item, deviceKey);
    setSendToMenuFor(null);
  }, [sync]);

  const deleteItem = useCallback((id: string) => changeHistory(removeItem(historyRef.current, id)), [changeHistory]);

  const clearHistory = useCallback(() => {
    historyRef.current = [];
    setHistory([]);
    clearStoredHistory(storage);
  }, [storage]);

  const openLink = useCallback((text: string) => {
    host.openUrl(text.trim()).catch((error) => console.error('Failed to open link', error));
  }, [host]);

  return {
    sync,
    clipboardHistory: history,
    autoClipboard,
    setAutoClipboard,
    clipboardTarget,
    chooseTarget,
    targetMenuOpen,
    setTargetMenuOpen,
    sendToMenuFor,
    setSendToMenuFor,
    syncClipboardNow: () => void sync.syncNow(),
    receiveClipboardText: (deviceKey: string, text: string) => void sync.receive(deviceKey, text),
    sendItemTo,
    copyBack: (item: ClipboardItem) => void sync.copyBack(item),
    deleteItem,
    clearHistory,
    openLink,
  };
}

export type ClipboardFeature = ReturnType<typeof useClipboardFeature>;
