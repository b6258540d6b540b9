// The one sync engine of the running program, created when the UI layer loads, with the
// page's own WebSocket, storage, timers, WebCrypto and IndexedDB, and the host commands.
import { runtimeSettings } from './host/channel';
import { hostCommands } from './host';
import { createSyncEngine } from './engine';
import { browserSeams } from './seams';

export const syncEngine = createSyncEngine({
  host: hostCommands,
  seams: browserSeams(),
  defaultServerUrl: runtimeSettings().then((settings) => settings.defaultServerUrl),
});

export { SyncEngine, createSyncEngine } from './engine';
export type * from './engine';
export type { PeerConnections } from './peer-connections';
export * from './protocol';
