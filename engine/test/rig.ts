// Engines in Node for integration tests: `ws` as the WebSocket, storage and the identity key
// in memory, real WebCrypto, a fake host. `stop()` closes every socket and stops retrying.
import WebSocket from 'ws';
import { SyncEngine } from '../src/engine';
import type { DeviceListEntry, ServerStatus } from '../src/protocol';
import { globalTimers, memoryKeyStore, memoryStorage, type SocketLike, type Timers } from '../src/seams';
import { fakeHost } from '../src/testing/fakes';

export interface RigEngine {
  engine: SyncEngine;
  statuses: ServerStatus[];
  devices: DeviceListEntry[];
  pairRequests: { code: string; name: string; hardwareId?: string }[];
}

export class EngineRig {
  private stopped = false;
  private readonly sockets: WebSocket[] = [];
  private readonly handles = new Set<unknown>();

  private readonly timers: Timers = {
    setTimeout: (run, ms) => {
      if (this.stopped) return undefined;
      const handle = globalTimers.setTimeout(() => {
        this.handles.delete(handle);
        if (!this.stopped) run();
      }, ms);
      this.handles.add(handle);
      return handle;
    },
    clearTimeout: (handle) => globalTimers.clearTimeout(handle),
    now: globalTimers.now,
  };

  /** An engine for one computer, connected to `url` in `group`. */
  start(computer: { name: string; hardwareId: string }, url: string, group: string): RigEngine {
    const { host } = fakeHost({ get_computer_name: () => computer.name, get_hardware_id: () => computer.hardwareId });
    const rig: RigEngine = { engine: undefined as unknown as SyncEngine, statuses: [], devices: [], pairRequests: [] };
    rig.engine = new SyncEngine({
      host,
      seams: {
        openSocket: (socketUrl) => {
          const socket = new WebSocket(socketUrl);
          this.sockets.push(socket);
          return socket as unknown as SocketLike;
        },
        storage: memoryStorage(),
        timers: this.timers,
        random: Math.random,
        subtle: globalThis.crypto.subtle,
        identityKeyStore: memoryKeyStore(),
        createPeerConnection: () => {
          throw new Error('no WebRTC in Node');
        },
        alert: () => {},
      },
    });
    rig.engine.listen({
      onDevicesChanged: (devices) => (rig.devices = devices),
      onServerStatus: (status) => void rig.statuses.push(status),
      onPairRequestReceived: (code, name, hardwareId) => void rig.pairRequests.push({ code, name, hardwareId }),
    });
    rig.engine.connect(url, group);
    return rig;
  }

  stop(): void {
    this.stopped = true;
    for (const handle of this.handles) globalTimers.clearTimeout(handle);
    for (const socket of this.sockets) {
      socket.onclose = socket.onerror = null;
      socket.terminate();
    }
  }
}

/** Waits until `check` holds, polling; fails with `what` after the time-out. */
export async function waitFor(what: string, check: () => boolean, timeoutMs = 30_000): Promise<void> {
  const deadline = Date.now() + timeoutMs;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`Timed out waiting for: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}
