// The start-up sequence of the root view, run once when it is first shown, and its teardown.
import {
  SHARED_GROUP_FOLDER, type AutoRepairCallback, type ClipboardCallback, type DeliveryCallback, type DevicesChangedCallback,
  type ErrorCallback, type FileReceivedCallback, type HostCommands, type MyDetails, type PairingChangedCallback,
  type PairRequestCallback, type PairResponseCallback, type ProgressCallback, type ServerStatusCallback, type TransferEndCallback,
} from '@engine';
import type { AppEngine } from '../shared/engine-port';
import { REFRESH_INTERVAL_MS } from '../shared/policy/refresh';
import { readMainCode, readText, AppStorageKey, type SettingsStorage } from '../shared/storage';
import type { Timers } from '../shared/timers';

export const UPDATE_CHECK_DELAY_MS = 2000;
export const IDENTITY_POLL_MS = 200;

/** The engine's ten callbacks that `listen` sets, and the three set directly. */
export interface EngineCallbacks {
  onDevicesChanged: DevicesChangedCallback;
  onProgress: ProgressCallback;
  onFileReceived: FileReceivedCallback;
  onServerStatus: ServerStatusCallback;
  onPairRequestReceived: PairRequestCallback;
  onPairResponseReceived: PairResponseCallback;
  onErrorCallback: ErrorCallback;
  onClipboardReceived: ClipboardCallback;
  onDelivered: DeliveryCallback;
  onTransferEnded: TransferEndCallback;
  onAutoRepairRequest: AutoRepairCallback;
  onPairingChanged: PairingChangedCallback;
  onLocalNetworkChanged: () => void;
}

export interface StartupDeps {
  engine: AppEngine;
  host: Pick<HostCommands, 'createDeviceFolder'>;
  storage: SettingsStorage;
  timers: Timers;
  checkForUpdates(): void;
  setMyDetails(details: MyDetails): void;
  callbacks: EngineCallbacks;
  refresh(): void;
  /** The window-wide handlers, the file drop listener and the clipboard watcher; returns their removal. */
  installListeners(): () => void;
}

/** Runs the start-up sequence; the returned function tears it down. */
export function startApplication(deps: StartupDeps): () => void {
  const { engine, timers, callbacks } = deps;

  // 1. The update check, 2000 ms later.
  const updateTimer = timers.setTimeout(() => deps.checkForUpdates(), UPDATE_CHECK_DELAY_MS);

  // 2. Connect with the stored server URL and main code. Without a stored URL the engine
  // takes its built-in default.
  engine.connect(readText(deps.storage, AppStorageKey.serverUrl) ?? '', readMainCode(deps.storage));

  // 3. The shared group's folder.
  deps.host.createDeviceFolder(SHARED_GROUP_FOLDER).catch((error) => console.error('Error creating the SharedGroup folder', error));

  // 4. Poll the engine until it knows this computer's code, name and hardware identifier.
  let identityPoll: unknown = null;
  const pollIdentity = () => {
    const details = engine.getMyDetails();
    if (!details.id || !details.name || !details.hardwareId) return;
    deps.setMyDetails(details);
    if (identityPoll !== null) timers.clearInterval(identityPoll);
    identityPoll = null;
  };
  identityPoll = timers.setInterval(pollIdentity, IDENTITY_POLL_MS);

  // 5. The engine's callbacks.
  engine.listen({
    onDevicesChanged: callbacks.onDevicesChanged,
    onProgress: callbacks.onProgress,
    onFileReceived: callbacks.onFileReceived,
    onServerStatus: callbacks.onServerStatus,
    onPairRequestReceived: callbacks.onPairRequestReceived,
    onPairResponseReceived: callbacks.onPairResponseReceived,
    onErrorCallback: callbacks.onErrorCallback,
    onClipboardReceived: callbacks.onClipboardReceived,
    onDelivered: callbacks.onDelivered,
    onTransferEnded: callbacks.onTransferEnded,
  });
  engine.onAutoRepairRequest = callbacks.onAutoRepairRequest;
  engine.onPairingChanged = callbacks.onPairingChanged;
  engine.onLocalNetworkChanged = callbacks.onLocalNetworkChanged;

  // 6. The refresh, now and every 3000 ms.
  deps.refresh();
  const refreshTimer = timers.setInterval(() => deps.refresh(), REFRESH_INTERVAL_MS);

  // 7. Window-wide handlers and listeners.
  const removeListeners = deps.installListeners();

  return () => {
    timers.clearTimeout(updateTimer);
    if (identityPoll !== null) timers.clearInterval(identityPoll);
    identityPoll = null;
    timers.clearInterval(refreshTimer);
    engine.onAutoRepairRequest = undefined;
    engine.onPairingChanged = undefined;
    engine.onLocalNetworkChanged = undefined;
    removeListeners();
  };
}
