// The application's state and the operations on it: one controller for the root view, handed
// to the views through AppContext.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState } from 'react';
import type { DeviceListEntry, MyDetails, ServerStatus, TransferType } from '../../engine/src';
import { syncEngine } from '../../engine/src';
import { hostCommands, type FileEntry } from '../../engine/src/host';
import { runtimeSettings, windowControls } from '../../engine/src/host/channel';
import {
  folderAfterSave, formFromRecord, recordFromForm, recordOf, type DeviceSettingsForm, type DeviceSettingsMap,
} from './lib/device-settings';
import type { AppEngine } from './lib/engine-port';
import {
  closedDialog, contextMenuAt, type ConfirmKind, type ContextMenuState, type DialogState, type Toast,
} from './lib/notifications';
import { addPairRequest, pairTarget, removePairRequests, type AutoRepairRequest, type PairRequest } from './lib/pair-requests';
import { createRefresh, type RefreshStep } from './lib/refresh';
import { saveConnectionSettings } from './lib/settings';
import { startApplication, windowTimers } from './lib/startup';
import {
  AppStorageKey, normaliseMainCode, readDeviceSettings, readLanguage, readMainCode,
  readText, readTheme, writeText, type Language, type Theme,
} from './lib/storage';
import { fill, inlineText, texts } from './lib/texts';
import { useClipboardFeature } from './clipboard/useClipboard';
import { useUpdaterFeature } from './updater/useUpdater';

export type Tab = 'devices' | 'shared' | 'clipboard' | 'settings';

export interface ActiveTransfer {
  deviceId: string;
  progress: number;
  type: Exclude<TransferType, null>;
}

export const PAIR_TOAST_MS = 5000;
export const COPY_FEEDBACK_MS = 2000;

/**
 * Plug-in points for the parts that build on this controller: steps of the refresh after the
 * listing, the update check, the file chooser's sends, the clipboard watcher.
 */
export const extensions = {
  refreshSteps: [] as RefreshStep[],
  checkForUpdates: (): void => {},
  sendChosenFiles: (_target: string, _files: FileList): void => {},
  installListeners: (): (() => void) => () => {},
};

const emptyDetails: MyDetails = { id: '', name: '', hardwareId: '' };

export function useAppController(engine: AppEngine = syncEngine, storage: Storage = window.localStorage) {
  const [myDetails, setMyDetails] = useState<MyDetails>(emptyDetails);
  const [devices, setDevices] = useState<DeviceListEntry[]>([]);
  const [syncedFiles, setSyncedFiles] = useState<FileEntry[]>([]);
  const [fileSearch, setFileSearch] = useState('');
  const [alwaysOnTop, setAlwaysOnTopState] = useState(false);
  const [codeCopied, setCodeCopied] = useState(false);
  const [hardwareIdCopied, setHardwareIdCopied] = useState(false);
  const [addDeviceOpen, setAddDeviceOpen] = useState(false);
  const [targetCodeInput, setTargetCodeInputState] = useState('');
  const [useHardwareIdOption, setUseHardwareIdOption] = useState(false);
  const [activeTransfer, setActiveTransfer] = useState<ActiveTransfer | null>(null);
  const [dragOverDeviceId, setDragOverDeviceId] = useState<string | null>(null);
  const [sharedDropActive, setSharedDropActive] = useState(false);
  const [serverUrlInput, setServerUrlInput] = useState(() => readText(storage, AppStorageKey.serverUrl) ?? '');
  const [serverStatus, setServerStatus] = useState<ServerStatus>('disconnected');
  const [localNetwork, setLocalNetwork] = useState(() => engine.localNetworkStatus());
  /** Whether the built-in server is the local network (an empty URL field stands for it). */
  const [localIsDefault, setLocalIsDefault] = useState(false);
  const [activeTab, setActiveTab] = useState<Tab>('devices');
  const [language, setLanguageState] = useState<Language>(() => readLanguage(storage));
  const [theme, setThemeState] = useState<Theme>(() => readTheme(storage));
  const [mainCodeInput, setMainCodeInputState] = useState(() => readMainCode(storage));
  const [deviceSettings, setDeviceSettings] = useState<DeviceSettingsMap>(() => readDeviceSettings(storage));
  const [editingDevice, setEditingDevice] = useState<DeviceListEntry | null>(null);
  const [deviceForm, setDeviceForm] = useState<DeviceSettingsForm>(() => formFromRecord({}));
  const [pendingPairRequests, setPendingPairRequests] = useState<PairRequest[]>([]);
  const [autoRepairRequest, setAutoRepairRequest] = useState<AutoRepairRequest | null>(null);
  /** Grows on every change of a pairing in the engine: the panels read its state afresh. */
  const [pairingRevision, setPairingRevision] = useState(0);
  const [toast, setToast] = useState<Toast | null>(null);
  const [dialog, setDialog] = useState<DialogState>(closedDialog);
  const [contextMenu, setContextMenu] = useState<ContextMenuState<FileEntry> | null>(null);
  const [version, setVersion] = useState('');
  const [filePickerTarget, setFilePickerTarget] = useState<string | null>(null);

  const languageRef = useRef(language);
  languageRef.current = language;
  const toastTimer = useRef<number | undefined>(undefined);
  const copyTimers = useRef<Record<string, number>>({});
  const filePicker = useRef<HTMLInputElement | null>(null);

  const t = texts[language];
  const say = useCallback((key: Parameters<typeof inlineText>[1]) => inlineText(language, key), [language]);

  // ---- Notifications ------------------------------------------------------------------

  const showToast = useCallback((name: string, decision: string, duration: number, text?: string) => {
    window.clearTimeout(toastTimer.current);
    setToast(text === undefined ? { name, decision } : { name, decision, text });
    toastTimer.current = window.setTimeout(() => setToast(null), duration);
  }, []);
  const closeToast = useCallback(() => {
    window.clearTimeout(toastTimer.current);
    setToast(null);
  }, []);

  const showAlert = useCallback((title: string, message: string) => {
    setDialog({ ...closedDialog, isOpen: true, title, message, type: 'alert' });
  }, []);

  const showConfirm = useCallback((title: string, message: string, action: () => void, kind: ConfirmKind = 'plain') => {
    setDialog({ ...closedDialog, isOpen: true, title, message, type: 'confirm', kind, onConfirm: action });
  }, []);

  const closeDialog = useCallback(() => setDialog(closedDialog), []);

  // ---- Clipboard sync and the updater ------------------------------------------------

  const clipboard = useClipboardFeature({
    host: hostCommands, engine, storage, devices, deviceSettings, language,
    notify: (name, text, duration, warning) => showToast(name, warning ? 'warning' : 'accept', duration, text),
  });
  const clipboardRef = useRef(clipboard);
  clipboardRef.current = clipboard;
  const updater = useUpdaterFeature({ host: hostCommands, settings: runtimeSettings, language, showAlert });
  const updaterRef = useRef(updater);
  updaterRef.current = updater;

  const openContextMenu = useCallback((x: number, y: number, file: FileEntry) => setContextMenu(contextMenuAt(x, y, file)), []);

  // ---- The refresh ----------------------------------------------------------------------

  const loadSyncedFiles = useMemo(
    () => createRefresh({
      host: hostCommands,
      pairedDevices: () => engine.getPairedDevices(),
      storage,
      setSyncedFiles,
      steps: extensions.refreshSteps,
      settingsUnreadable: () => {
        const { settingsUnreadableTitle, settingsUnreadable } = texts[languageRef.current];
        showAlert(settingsUnreadableTitle, settingsUnreadable);
      },
    }),
    [engine, storage, showAlert],
  );

  // ---- Start-up -------------------------------------------------------------------------

  useEffect(() => {
    let alive = true;
    runtimeSettings().then((settings) => {
      if (!alive) return;
      setVersion(settings.version);
      if (readText(storage, AppStorageKey.serverUrl) === null) setServerUrlInput((typed) => typed || settings.defaultServerUrl);
      setLocalIsDefault(settings.defaultServerUrl === '');
    }, () => {});

    const teardown = startApplication({
      engine,
      host: hostCommands,
      storage,
      timers: windowTimers,
      checkForUpdates: () => {
        updaterRef.current.checkForUpdates();
        extensions.checkForUpdates();
      },
      setMyDetails,
      loadSyncedFiles: () => void loadSyncedFiles(),
      callbacks: {
        onDevicesChanged: (list) => setDevices(list),
        // Only the transfer state changes: a new device list on every report would renew
        // everything that follows the list (the drop subscription, the clipboard watcher).
        onProgress: (deviceKey, percent, type) => setActiveTransfer(type ? { deviceId: deviceKey, progress: percent, type } : null),
        onFileReceived: () => void loadSyncedFiles(),
        onServerStatus: (status) => setServerStatus(status),
        onPairRequestReceived: (id, name, hardwareId) => setPendingPairRequests((list) => addPairRequest(list, { id, name, hardwareId })),
        onPairResponseReceived: (name, decision) => showToast(name, decision, PAIR_TOAST_MS),
        onErrorCallback: (message) => showAlert(inlineText(languageRef.current, 'transferError'), message),
        onClipboardReceived: (deviceKey, text) => clipboardRef.current.receiveClipboardText(deviceKey, text),
        onAutoRepairRequest: (hardwareId, name, tempId) => setAutoRepairRequest({ hardwareId, name, tempId }),
        onLocalNetworkChanged: () => setLocalNetwork(engine.localNetworkStatus()),
        onPairingChanged: () => {
          setPairingRevision((revision) => revision + 1);
          // A request the engine no longer holds (a failed reveal, an answer) leaves the panel.
          setPendingPairRequests((list) => list.filter((request) => engine.getPairingView(request.id).state === 'requestedByPartner'));
        },
      },
      installListeners: () => {
        const closeMenu = () => setContextMenu(null);
        const onContextMenu = (event: MouseEvent) => {
          event.preventDefault();
          setContextMenu(null);
        };
        window.addEventListener('click', closeMenu, true);
        window.addEventListener('contextmenu', onContextMenu, true);
        const removeOthers = extensions.installListeners();
        return () => {
          window.removeEventListener('click', closeMenu, true);
          window.removeEventListener('contextmenu', onContextMenu, true);
          removeOthers();
        };
      },
    });
    return () => {
      alive = false;
      teardown();
    };
  }, [engine, storage, loadSyncedFiles, showToast, showAlert]);

  useEffect(() => () => {
    window.clearTimeout(toastTimer.current);
    Object.values(copyTimers.current).forEach((timer) => window.clearTimeout(timer));
  }, []);

  // ---- Window, language and theme ------------------------------------------------------

  useEffect(() => {
    document.documentElement.lang = language;
    document.documentElement.dir = language === 'ar' ? 'rtl' : 'ltr';
  }, [language]);

  const setLanguage = useCallback((next: Language) => {
    setLanguageState(next);
    writeText(storage, AppStorageKey.lang, next);
  }, [storage]);

  const setTheme = useCallback((next: Theme) => {
    setThemeState(next);
    writeText(storage, AppStorageKey.theme, next);
  }, [storage]);

  const toggleAlwaysOnTop = useCallback(() => {
    const next = !alwaysOnTop;
    setAlwaysOnTopState(next);
    windowControls.setAlwaysOnTop(next).catch(() => {});
  }, [alwaysOnTop]);

  // ---- Settings tab -------------------------------------------------------------------

  const setMainCodeInput = useCallback((typed: string) => setMainCodeInputState(normaliseMainCode(typed)), []);

  const saveAndApply = useCallback(() => {
    saveConnectionSettings(storage, engine, { serverUrl: serverUrlInput, mainCode: mainCodeInput });
    setActiveTab('devices');
  }, [storage, engine, serverUrlInput, mainCodeInput]);

  const copyWithFeedback = useCallback((which: 'code' | 'hardwareId', value: string) => {
    if (!value) return;
    const setFlag = which === 'code' ? setCodeCopied : setHardwareIdCopied;
    hostCommands.writeClipboardText(value).then(() => {
      window.clearTimeout(copyTimers.current[which]);
      setFlag(true);
      copyTimers.current[which] = window.setTimeout(() => setFlag(false), COPY_FEEDBACK_MS);
    }, () => {});
  }, []);

  // ---- Devices tab --------------------------------------------------------------------

  const setTargetCodeInput = useCallback((typed: string) => setTargetCodeInputState(typed.toUpperCase()), []);

  const submitPairRequest = useCallback(() => {
    const target = pairTarget(targetCodeInput);
    if (!target) return;
    engine.sendPairRequest(target);
    setTargetCodeInputState('');
    setAddDeviceOpen(false);
  }, [engine, targetCodeInput]);

  /** Accept pins the key behind the code the panel showed; it stays open when that code is no longer valid. */
  const answerPairRequest = useCallback((request: PairRequest, decision: 'accept' | 'decline', shownCode?: string) => {
    if (!engine.respondToPairRequest(request.id, request.name, decision, request.hardwareId, shownCode)) return;
    setPendingPairRequests((list) => removePairRequests(list, request.id));
  }, [engine]);

  const answerAutoRepair = useCallback((approve: boolean, shownCode?: string) => {
    const request = autoRepairRequest;
    if (request && approve && !engine.respondToPairRequest(request.tempId, request.name, 'accept', request.hardwareId, shownCode)) return;
    if (request && !approve) engine.cancelPairRequest(request.tempId);
    setAutoRepairRequest(null);
  }, [engine, autoRepairRequest]);

  const cancelOwnPairRequest = useCallback((target: string) => engine.cancelPairRequest(target), [engine]);
  const confirmChangedKey = useCallback((target: string) => engine.confirmChangedKey(target), [engine]);

  const openDeviceFolder = useCallback((deviceFolder: string) => {
    if (!deviceFolder) return;
    hostCommands.openDeviceSyncFolder(deviceFolder).catch((error) => console.error('Error opening device folder', error));
  }, []);

  const openDeviceSettings = useCallback((device: DeviceListEntry) => {
    setEditingDevice(device);
    setDeviceForm(formFromRecord(recordOf(deviceSettings, device.id)));
  }, [deviceSettings]);

  const closeDeviceSettings = useCallback(() => setEditingDevice(null), []);

  const saveDeviceSettings = useCallback(() => {
    const device = editingDevice;
    if (!device) return;
    const current = readDeviceSettings(storage);
    const next: DeviceSettingsMap = { ...current, [device.id]: recordFromForm(deviceForm) };
    writeText(storage, AppStorageKey.deviceSettings, JSON.stringify(next));
    setDeviceSettings(next);
    hostCommands.createDeviceFolder(folderAfterSave(deviceForm, engine.getPairedDevices(), device.id))
      .catch((error) => console.error('Error creating device folder', error));
    setEditingDevice(null);
    void loadSyncedFiles();
  }, [editingDevice, deviceForm, storage, engine, loadSyncedFiles]);

  const unpairEditingDevice = useCallback(() => {
    const device = editingDevice;
    if (!device) return;
    const name = deviceForm.customName.trim() || device.name;
    setEditingDevice(null);
    const lang = languageRef.current;
    showConfirm(
      inlineText(lang, 'confirmUnpairing'),
      fill(texts[lang].unpairConfirm, 'name', name),
      () => engine.removePairedDevice(device.id),
      'destructive',
    );
  }, [editingDevice, deviceForm, engine, showConfirm]);

  const openFilePicker = useCallback((target: string) => {
    setFilePickerTarget(target);
    filePicker.current?.click();
  }, []);

  const filesChosen = useCallback((files: FileList | null) => {
    if (files && files.length && filePickerTarget) extensions.sendChosenFiles(filePickerTarget, files);
  }, [filePickerTarget]);

  return {
    engine, storage, t, say, language, theme, version,
    myDetails, devices, syncedFiles, fileSearch, setFileSearch, alwaysOnTop, toggleAlwaysOnTop,
    codeCopied, hardwareIdCopied, copyWithFeedback,
    addDeviceOpen, setAddDeviceOpen, targetCodeInput, setTargetCodeInput, useHardwareIdOption, setUseHardwareIdOption, submitPairRequest,
    activeTransfer, dragOverDeviceId, setDragOverDeviceId, sharedDropActive, setSharedDropActive,
    serverUrlInput, setServerUrlInput, serverStatus, localNetwork, localIsDefault, activeTab, setActiveTab, setLanguage, setTheme,
    mainCodeInput, setMainCodeInput, saveAndApply,
    deviceSettings, editingDevice, deviceForm, setDeviceForm, openDeviceSettings, closeDeviceSettings, saveDeviceSettings, unpairEditingDevice,
    pendingPairRequests, answerPairRequest, autoRepairRequest, answerAutoRepair,
    pairingRevision, cancelOwnPairRequest, confirmChangedKey,
    toast, showToast, closeToast, dialog, showAlert, showConfirm, closeDialog,
    contextMenu, openContextMenu, setContextMenu, clipboard, updater,
    loadSyncedFiles, openDeviceFolder, openFilePicker, filePicker, filesChosen,
  };
}

export type AppController = ReturnType<typeof useAppController>;

export const AppContext = createContext<AppController | null>(null);

export function useApp(): AppController {
  const app = useContext(AppContext);
  if (!app) throw new Error('useApp outside the application');
  return app;
}
