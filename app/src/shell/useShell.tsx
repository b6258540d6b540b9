// The window's shell: the tab shown, the toast, the modal dialog, the file context menu and the
// file chooser, the sync wiring and the start-up. It provides the services every feature uses;
// App.tsx composes the features under it.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { commandLineLink, folderWatch, languageOf, onFileDrop, type FileEntry, type HostCommands } from '@engine';
import { createAppEvents } from '../shared/app-events';
import type { AppEngine } from '../shared/engine-port';
import { createCommandLine } from '../shared/policy/command-line';
import { subscribeDrops } from '../shared/policy/drops';
import { ServicesContext, type ConfirmKind, type MenuItem, type Services, type Tab } from '../shared/services';
import { texts } from '../shared/texts';
import { windowTimers } from '../shared/timers';
import { ARRIVAL_REFRESH_GAP_MS } from '../shared/policy/refresh';
import { spaced, windowClock } from '../shared/spaced';
import { addDebugTools } from './debug-hook';
import { closedDialog, contextMenuAt, type ContextMenuState, type DialogState, type Toast } from './notifications';
import { startApplication } from './startup';
import { createSyncWiring, debugToolsOf } from './sync-wiring';

export interface Notices {
  toast: Toast | null;
  closeToast(): void;
  dialog: DialogState;
  closeDialog(): void;
  contextMenu: (ContextMenuState<FileEntry> & { items: MenuItem[] }) | null;
  closeMenu(): void;
}

interface TabState {
  activeTab: Tab;
  setActiveTab(tab: Tab): void;
}

const NoticesContext = createContext<Notices | null>(null);
const TabContext = createContext<TabState | null>(null);

export interface ShellProps {
  engine: AppEngine;
  host: HostCommands;
  storage: Storage;
  children: ReactNode;
}

export function ShellProvider({ engine, host, storage, children }: ShellProps) {
  const [activeTab, setActiveTab] = useState<Tab>('devices');
  const [toast, setToast] = useState<Toast | null>(null);
  const [dialog, setDialog] = useState<DialogState>(closedDialog);
  const [contextMenu, setContextMenu] = useState<Notices['contextMenu']>(null);
  const toastTimer = useRef<number | undefined>(undefined);
  const tabRef = useRef(activeTab);
  tabRef.current = activeTab;
  const filePicker = useRef<HTMLInputElement | null>(null);
  const pickerTarget = useRef<string | null>(null);

  const showToast = useCallback((name: string, decision: string, duration: number, text?: string) => {
    window.clearTimeout(toastTimer.current);
    setToast(text === undefined ? { name, decision } : { name, decision, text });
    toastTimer.current = window.setTimeout(() => setToast(null), duration);
  }, []);
  const closeToast = useCallback(() => {
    window.clearTimeout(toastTimer.current);
    setToast(null);
  }, []);
  useEffect(() => () => window.clearTimeout(toastTimer.current), []);

  const showAlert = useCallback((title: string, message: string) => {
    setDialog({ ...closedDialog, isOpen: true, title, message, type: 'alert' });
  }, []);
  const showConfirm = useCallback((title: string, message: string, action: () => void, kind: ConfirmKind = 'plain') => {
    setDialog({ ...closedDialog, isOpen: true, title, message, type: 'confirm', kind, onConfirm: action });
  }, []);
  const closeDialog = useCallback(() => setDialog(closedDialog), []);

  const openMenu = useCallback((x: number, y: number, file: FileEntry, items: MenuItem[]) => {
    setContextMenu({ ...contextMenuAt(x, y, file), items });
  }, []);
  const closeMenu = useCallback(() => setContextMenu(null), []);

  const openFilePicker = useCallback((target: string) => {
    pickerTarget.current = target;
    filePicker.current?.click();
  }, []);

  const events = useMemo(createAppEvents, []);
  const wiring = useMemo(() => createSyncWiring({
    engine, host, storage, events, actions: { showAlert, showToast }, activeTab: () => tabRef.current,
  }), [engine, host, storage, events, showAlert, showToast]);

  const openFolderPicker = useCallback((target: string) => {
    host.chooseFolder(texts[languageOf(storage)].sendFolder)
      .then((folderPath) => wiring.sendChosenFolder(target, folderPath))
      .catch((error) => console.error('Failed to send the chosen folder', error));
  }, [host, storage, wiring]);

  // Commands of the command line, followed from the start-up on.
  const commandLine = useMemo(() => createCommandLine({
    engine, host, storage, events,
    answer: commandLineLink.answer,
    pickDevice: (count) => new Promise((choose) => events.emit('pickDevice', count, choose)),
    refresh: () => void wiring.refresh(),
    timers: { setTimeout: (run, ms) => window.setTimeout(run, ms), now: () => Date.now() },
  }), [engine, host, storage, events, wiring]);

  // The Group Folder tab shows every file of the group: they are listed once it opens.
  useEffect(() => {
    if (activeTab === 'shared') void wiring.refresh();
  }, [activeTab, wiring]);

  // A burst of arriving files (a folder of small ones) refreshes about once a second, not once a file.
  const refreshForArrival = useMemo(() => spaced(() => void wiring.refresh(), ARRIVAL_REFRESH_GAP_MS, windowClock), [wiring]);

  const services = useMemo<Services>(() => ({
    engine, host, storage, events,
    showToast, showAlert, showConfirm, openMenu, openFilePicker, openFolderPicker,
    refresh: () => void wiring.refresh(),
    showTab: setActiveTab,
  }), [engine, host, storage, events, showToast, showAlert, showConfirm, openMenu, openFilePicker, openFolderPicker, wiring]);

  // The start-up runs in the outermost component, after every feature follows its events.
  useEffect(() => {
    addDebugTools(debugToolsOf(wiring));
    return startApplication({
      engine,
      host,
      storage,
      timers: windowTimers,
      checkForUpdates: () => events.emit('checkForUpdates'),
      setMyDetails: (details) => events.emit('myDetails', details),
      refresh: () => void wiring.refresh(),
      callbacks: {
        onDevicesChanged: (list) => events.emit('devicesChanged', list),
        onProgress: (deviceKey, percent, type, detail) => events.emit('progress', deviceKey, percent, type, detail),
        onDelivered: (deviceKey, path, stored) => events.emit('delivered', deviceKey, path, stored),
        onTransferEnded: (end) => events.emit('transferEnded', end),
        onFileReceived: refreshForArrival,
        onServerStatus: (status) => events.emit('serverStatus', status),
        onPairRequestReceived: (id, name, hardwareId) => events.emit('pairRequest', id, name, hardwareId),
        onPairResponseReceived: (name, decision) => events.emit('pairResponse', name, decision),
        onErrorCallback: (message) => showAlert(texts[languageOf(storage)].transferError, message),
        onClipboardReceived: (deviceKey, text) => events.emit('clipboardReceived', deviceKey, text),
        onAutoRepairRequest: (hardwareId, name, deviceCode) => events.emit('autoRepairRequest', hardwareId, name, deviceCode),
        onPairingChanged: () => events.emit('pairingChanged'),
        onLocalNetworkChanged: () => events.emit('localNetworkChanged'),
      },
      installListeners: () => {
        const onContextMenu = (event: MouseEvent) => {
          event.preventDefault();
          closeMenu();
        };
        window.addEventListener('click', closeMenu, true);
        window.addEventListener('contextmenu', onContextMenu, true);
        const removeDrops = subscribeDrops(onFileDrop, (event) => wiring.onDrop(event));
        const stopCommandLine = commandLineLink.follow((id, request) => void commandLine.handle(id, request as object));
        // Files moved into a folder go out at once rather than at the next timed refresh; while
        // files keep landing (a tree arriving in many folders) at most once a second, as arrivals.
        const stopWatching = folderWatch.onChange((changes) => {
          // The refresh then scans only what the watch named.
          if (changes) engine.folderChanges(changes);
          refreshForArrival();
        });
        return () => {
          stopCommandLine();
          stopWatching();
          window.removeEventListener('click', closeMenu, true);
          window.removeEventListener('contextmenu', onContextMenu, true);
          removeDrops();
        };
      },
    });
  }, [engine, host, storage, events, wiring, showAlert, closeMenu, refreshForArrival, commandLine]);

  const notices = useMemo(
    () => ({ toast, closeToast, dialog, closeDialog, contextMenu, closeMenu }),
    [toast, closeToast, dialog, closeDialog, contextMenu, closeMenu],
  );
  const tab = useMemo(() => ({ activeTab, setActiveTab }), [activeTab]);

  const filesChosen = (files: FileList | null) => {
    const target = pickerTarget.current;
    if (files && files.length && target) wiring.sendChosenFiles(target, files);
  };

  return (
    <ServicesContext.Provider value={services}>
      <TabContext.Provider value={tab}>
        <NoticesContext.Provider value={notices}>
          {children}
          <input
            ref={filePicker}
            type="file"
            hidden
            onChange={(event) => { filesChosen(event.target.files); event.target.value = ''; }}
          />
        </NoticesContext.Provider>
      </TabContext.Provider>
    </ServicesContext.Provider>
  );
}

export function useNotices(): Notices {
  const notices = useContext(NoticesContext);
  if (!notices) throw new Error('useNotices outside the window');
  return notices;
}

export function useTab(): TabState {
  const tab = useContext(TabContext);
  if (!tab) throw new Error('useTab outside the window');
  return tab;
}
