// The one sync engine of the running program, created when the UI layer loads, with the
// page's own WebSocket, storage, timers, WebCrypto and IndexedDB, and the host commands.
import { localNetworkLink, runtimeSettings } from './host/channel';
import { hostCommands } from './host';
import { createSyncEngine } from './engine';
import { peerLinks } from './peer-links';
import { browserSeams } from './seams';

const seams = browserSeams();
const settings = runtimeSettings();

export const syncEngine = createSyncEngine({
  host: hostCommands,
  seams,
  defaultServerUrl: settings.then((values) => values.defaultServerUrl),
  localNetwork: localNetworkLink,
  peerConnections: peerLinks({ host: hostCommands, seams, iceServers: settings.then((values) => values.iceServers) }),
});

export { SyncEngine, createSyncEngine } from './engine';
export type * from './engine';
export type { PeerConnections } from './peer-connections';
export type { OutgoingFile, PathFile, PickedFile } from './outgoing';
export { fileKey } from './recently-processed';
export * from './protocol';
export type { LocalNetworkLink, LocalNetworkState } from './local-network';
