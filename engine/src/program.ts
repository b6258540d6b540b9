// The engine of the running program, with the page's own WebSocket, storage, timers, WebCrypto
// and IndexedDB, the host commands and the host's direct link. Called once, by the program's start (app/src/main.tsx).
import type { HostCommands } from './host/commands';
import { channelDirectHost } from './host';
import { localNetworkLink, runtimeSettings } from './host/channel';
import { createSyncEngine, type SyncEngine } from './engine';
import { peerLinks } from './peers/peer-links';
import { browserSeams } from './seams';

export function createProgramEngine(host: HostCommands): SyncEngine {
  const seams = browserSeams();
  const settings = runtimeSettings();
  return createSyncEngine({
    host,
    seams,
    defaultServerUrl: settings.then((values) => values.defaultServerUrl),
    localNetwork: localNetworkLink,
    peerConnections: peerLinks({ host, seams, iceServers: settings.then((values) => values.iceServers), direct: channelDirectHost,
      directMinBytes: settings.then((values) => values.directMinBytes) }),
  });
}
