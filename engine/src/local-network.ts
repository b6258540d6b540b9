// The local network as the built-in default server. The host serves a hub, announces it and
// elects the one that serves; the engine connects to the hub it is told, checks with a
// heartbeat that the hub still answers, and gives up on a hub that refuses, drops or falls
// silent, after which the host names the next one.
import { HEARTBEAT_INTERVAL_MS, HEARTBEAT_TIMEOUT_MS, MessageType } from './protocol';
import type { Timers } from './seams';

/** What the host tells about the local network. */
export interface LocalNetworkState {
  /** Whether the host serves, announces and browses. */
  on: boolean;
  /** Whether the system's DNS-SD service answers; without it only this computer's hub is known. */
  available: boolean;
  /** The hub that serves ("" while none does). */
  url: string;
  /** Names that hub when the engine gives up on it. */
  hub: string;
}

/** The engine's way to the host's local network. */
export interface LocalNetworkLink {
  setEnabled(on: boolean): Promise<LocalNetworkState>;
  skip(hub: string): void;
  onChange(listener: (state: LocalNetworkState) => void): void;
}

export const LOCAL_NETWORK_OFF: LocalNetworkState = { on: false, available: false, url: '', hub: '' };

export interface LocalHubEvents {
  /** The host named another hub: connect to it. */
  moved(url: string): void;
  /** Something the person sees changed. */
  changed(): void;
  /** The hub stopped answering: the connection to it should close. */
  silent(): void;
}

export class LocalHub {
  private state: LocalNetworkState = LOCAL_NETWORK_OFF;
  private wanted = false;
  private heartbeat: unknown = null;
  private lastAnswer = 0;

  constructor(
    private readonly link: LocalNetworkLink | undefined,
    private readonly timers: Timers,
    private readonly events: LocalHubEvents,
  ) {
    link?.onChange((state) => this.update(state));
  }

  /** Whether the engine follows the local network (no server URL typed, none built in). */
  get enabled(): boolean {
    return this.wanted && this.link !== undefined;
  }

  get available(): boolean {
    return this.enabled && this.state.available;
  }

  /** The hub to connect to; "" while none is known. */
  get url(): string {
    return this.enabled ? this.state.url : '';
  }

  setEnabled(on: boolean): void {
    if (on === this.wanted || !this.link) return;
    this.wanted = on;
    if (!on) this.state = LOCAL_NETWORK_OFF;
    this.link.setEnabled(on).then((state) => this.update(state), () => undefined);
    this.events.changed();
  }

  /** The connection to `url` closed, or fell silent: the host should name another hub. */
  giveUp(url: string): void {
    this.stopHeartbeat();
    if (this.enabled && url !== '' && url === this.state.url && this.state.hub) this.link?.skip(this.state.hub);
  }

  /** The connection to the hub opened: from now on it must answer heartbeats. */
  opened(send: (text: string) => void): void {
    this.stopHeartbeat();
    if (!this.enabled) return;
    this.lastAnswer = this.timers.now();
    const beat = () => {
      if (this.timers.now() - this.lastAnswer > HEARTBEAT_TIMEOUT_MS) {
        this.heartbeat = null;
        this.events.silent();
        return;
      }
      send(JSON.stringify({ type: MessageType.heartbeat }));
      this.heartbeat = this.timers.setTimeout(beat, HEARTBEAT_INTERVAL_MS);
    };
    beat();
  }

  /** The hub answered a heartbeat. */
  answered(): void {
    this.lastAnswer = this.timers.now();
  }

  private stopHeartbeat(): void {
    if (this.heartbeat !== null) this.timers.clearTimeout(this.heartbeat);
    this.heartbeat = null;
  }

  private update(state: LocalNetworkState): void {
    if (!this.wanted) return;
    const moved = state.url !== this.state.url;
    this.state = state;
    if (moved && state.url) this.events.moved(state.url);
    this.events.changed();
  }
}
