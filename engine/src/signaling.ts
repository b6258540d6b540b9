// The WebSocket to the signaling server: opening, replacing, reporting its state, and trying
// again 5 seconds after every close, without limit. What the frames mean is the engine's.
import { LogText, RECONNECT_DELAY_MS, ServerStatus } from './protocol';
import { SOCKET_CONNECTING, SOCKET_OPEN, type OpenSocket, type SocketLike, type Timers } from './seams';

export interface SignalingEvents {
  status(status: ServerStatus): void;
  opened(): void;
  /** The socket closed; the retry is already scheduled. */
  closed(): void;
  message(data: unknown): void;
  /** Time to connect again, with the engine's current server URL and main code. */
  retry(): void;
}

export class SignalingConnection {
  private current: SocketLike | null = null;

  constructor(
    private readonly openSocket: OpenSocket,
    private readonly timers: Timers,
    private readonly events: SignalingEvents,
  ) {}

  get socket(): SocketLike | null {
    return this.current;
  }

  isOpen(): boolean {
    return this.current?.readyState === SOCKET_OPEN;
  }

  isOpenOrOpening(): boolean {
    return this.current !== null && (this.current.readyState === SOCKET_OPEN || this.current.readyState === SOCKET_CONNECTING);
  }

  /** Gives the socket up at once, as if it had closed (a hub that stopped answering may never close it). */
  drop(): void {
    if (!this.current) return;
    this.dropCurrent();
    this.closed();
  }

  /** Replaces the socket: the old one is closed quietly, so it neither reports nor retries. */
  open(url: string): void {
    this.dropCurrent();
    console.log(LogText.connecting(url));
    this.events.status(ServerStatus.connecting);
    let socket: SocketLike;
    try {
      socket = this.openSocket(url);
    } catch (error) {
      this.failed(error);
      this.closed();
      return;
    }
    this.current = socket;
    socket.onopen = () => this.opened();
    socket.onclose = () => this.closed();
    socket.onerror = (event) => this.failed(event);
    socket.onmessage = (event) => this.events.message(event.data);
  }

  /** Sends one text frame; false (and nothing queued) when the socket is not open. */
  send(text: string): boolean {
    if (!this.current || !this.isOpen()) return false;
    this.current.send(text);
    return true;
  }

  private dropCurrent(): void {
    const old = this.current;
    if (!old) return;
    this.current = null;
    old.onopen = old.onclose = old.onerror = old.onmessage = null;
    try {
      old.close();
    } catch {
      // A socket that cannot even be closed is gone anyway.
    }
  }

  private opened(): void {
    console.log(LogText.connected);
    this.events.status(ServerStatus.connected);
    this.events.opened();
  }

  private failed(event: unknown): void {
    console.error(LogText.socketError, event);
    this.events.status(ServerStatus.disconnected);
  }

  private closed(): void {
    console.log(LogText.disconnected);
    this.events.status(ServerStatus.disconnected);
    this.events.closed();
    this.timers.setTimeout(() => this.events.retry(), RECONNECT_DELAY_MS);
  }
}
