// Fakes of the engine's seams and of the host, for unit tests.
import { createHostCommands, type HostCommands } from '../host/commands';
import { SyncEngine, type SyncEngineDeps } from '../engine';
import type { PeerConnections } from '../peers/peer-connections';
import type { SignalingMessage } from '../protocol';
import { globalTimers, memoryKeyStore, memoryStorage, SOCKET_OPEN, type Seams, type SocketLike } from '../seams';

/** A socket whose far end the test plays. */
export class FakeSocket implements SocketLike {
  readyState = 0;
  readonly frames: string[] = [];
  onopen: ((event: unknown) => void) | null = null;
  onclose: ((event: unknown) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;

  constructor(readonly url: string, private readonly relay?: FakeRelay) {}

  send(data: string): void {
    this.frames.push(data);
    this.relay?.route(this, data);
  }

  close(): void {
    this.readyState = 3;
  }

  /** The messages this side sent, parsed. */
  get sent(): SignalingMessage[] {
    return this.frames.map((frame) => JSON.parse(frame) as SignalingMessage);
  }

  sentOfType(type: string): SignalingMessage[] {
    return this.sent.filter((message) => message.type === type);
  }

  accept(): void {
    this.readyState = SOCKET_OPEN;
    this.onopen?.({});
  }

  deliver(message: object | string): void {
    this.onmessage?.({ data: typeof message === 'string' ? message : JSON.stringify(message) });
  }

  drop(): void {
    this.readyState = 3;
    this.onclose?.({});
  }
}

/**
 * Joins and addressed delivery between fake sockets, the way the signaling server relays:
 * each join is followed by a peer list to every member, in which the identifiers one socket
 * holds share its tag.
 */
export class FakeRelay {
  private readonly members = new Map<string, FakeSocket>();
  private readonly names = new Map<string, string>();
  private readonly tags = new Map<FakeSocket, string>();

  route(from: FakeSocket, data: string): void {
    const message = JSON.parse(data) as SignalingMessage & { payload: { id?: string; name?: string } };
    if (message.type === 'join' && message.payload.id) {
      this.members.set(message.payload.id, from);
      this.names.set(message.payload.id, message.payload.name ?? '');
      queueMicrotask(() => this.announce());
      return;
    }
    const to = message.receiver === undefined ? undefined : this.members.get(message.receiver);
    if (to) queueMicrotask(() => to.deliver(data));
  }

  tagOf(socket: FakeSocket): string {
    if (!this.tags.has(socket)) this.tags.set(socket, `tag-${this.tags.size + 1}`);
    return this.tags.get(socket)!;
  }

  private announce(): void {
    const list = [...this.members].map(([id, socket]) => ({ id, name: this.names.get(id) ?? '', peer: this.tagOf(socket) }));
    for (const socket of new Set(this.members.values())) socket.deliver({ type: 'peer-list', payload: list });
  }
}

/** Delivers a peer list in which the identifiers of each group share one tag ("tag-{first id}"). */
export function announcePeers(socket: FakeSocket, ...connections: [name: string, ...ids: string[]][]): void {
  const list = connections.flatMap(([name, ...ids]) => ids.map((id) => ({ id, name, peer: `tag-${ids[0]}` })));
  socket.deliver({ type: 'peer-list', payload: list });
}

export interface HostCall {
  name: string;
  args: Record<string, unknown>;
}

/** Host commands over a fake transport: every call is recorded and answered by `answers`. */
export function fakeHost(answers: Record<string, (args: Record<string, unknown>) => unknown> = {}): { host: HostCommands; calls: HostCall[] } {
  const calls: HostCall[] = [];
  const defaults: Record<string, () => unknown> = {
    get_computer_name: () => 'Desk PC',
    get_hardware_id: () => 'HWAAAA',
  };
  const host = createHostCommands({
    call: async (name, args) => {
      calls.push({ name, args });
      const answer = answers[name] ?? defaults[name];
      return answer ? answer(args) : null;
    },
  });
  return { host, calls };
}

export function recordingPeers(): PeerConnections & { events: [string, string, unknown?][] } {
  const events: [string, string, unknown?][] = [];
  return {
    events,
    handleOffer: (key, description) => void events.push(['offer', key, description]),
    handleAnswer: (key, description) => void events.push(['answer', key, description]),
    handleCandidate: (key, candidate) => void events.push(['candidate', key, candidate]),
    cleanupPeer: (key) => void events.push(['cleanup', key]),
    closePeer: (key) => void events.push(['close', key]),
    sendFile: async (key, file) => void events.push(['sendFile', key, file]),
    sendClipboardText: async (key, text) => void events.push(['clipboard', key, text]),
    sendDeleteNotification: async (key, name) => void events.push(['delete', key, name]),
  };
}

export interface TestEngine {
  engine: SyncEngine;
  sockets: FakeSocket[];
  storage: ReturnType<typeof memoryStorage>;
  hostCalls: HostCall[];
  peers: ReturnType<typeof recordingPeers>;
  /** The socket the engine uses now. */
  socket(): FakeSocket;
}

export interface TestEngineOptions {
  stored?: Record<string, string>;
  host?: Record<string, (args: Record<string, unknown>) => unknown>;
  seams?: Partial<Seams>;
  deps?: Partial<SyncEngineDeps>;
  relay?: FakeRelay;
}

export function makeEngine(options: TestEngineOptions = {}): TestEngine {
  const sockets: FakeSocket[] = [];
  const storage = memoryStorage(options.stored);
  const { host, calls } = fakeHost(options.host);
  const peers = recordingPeers();
  const engine = new SyncEngine({
    host,
    seams: {
      openSocket: (url) => {
        const socket = new FakeSocket(url, options.relay);
        sockets.push(socket);
        return socket;
      },
      storage,
      timers: globalTimers,
      random: Math.random,
      subtle: globalThis.crypto.subtle,
      identityKeyStore: memoryKeyStore(),
      createPeerConnection: () => {
        throw new Error('no WebRTC in this test');
      },
      alert: () => {},
      ...options.seams,
    },
    peerConnections: () => peers,
    ...options.deps,
  });
  return { engine, sockets, storage, hostCalls: calls, peers, socket: () => engine.ws as FakeSocket };
}

/** Lets pending promise callbacks and host answers run. */
export async function settle(): Promise<void> {
  for (let turn = 0; turn < 20; turn++) await new Promise<void>((resolve) => queueMicrotask(resolve));
}

/**
 * Waits until the engine on `socket` sent `count` joins (they are derived with WebCrypto first).
 * It waits on WebCrypto itself rather than on a timer, so that it works under fake timers too.
 */
export async function joined(socket: FakeSocket, count = 1): Promise<void> {
  for (let turn = 0; turn < 2000 && socket.sentOfType('join').length < count; turn++) {
    await globalThis.crypto.subtle.digest('SHA-256', new Uint8Array(1));
    await settle();
  }
}

/** An engine that knows its identity and key, connected to a fake server and joined, with nothing sent yet. */
export async function connectedEngine(options: TestEngineOptions = {}): Promise<TestEngine> {
  const test = makeEngine(options);
  await test.engine.identityKeyReady;
  await settle();
  test.engine.connect('ws://signal.test', 'GROUP-1');
  test.socket().accept();
  await joined(test.socket());
  test.socket().frames.length = 0;
  return test;
}
