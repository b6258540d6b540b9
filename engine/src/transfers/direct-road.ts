// The direct road for a file's bytes: a TLS link between the two hosts, opened through host
// commands and reported by host events, while the data channel carries "meta", "direct" and
// "done". Here: the host side as the engine sees it, the waits for each link's outcome, and the
// rule for when the connection's selected candidate pair allows the road at all.
import type { FileStamp } from '../host/commands';
import type { PeerConnectionLike } from '../seams';

/** A link's event from the host: a few per second at most. */
export interface DirectEvent {
  type: 'progress' | 'received' | 'sent' | 'failed' | 'hashed';
  id: string;
  bytes: number;
  sha256?: string;
  error?: string;
  /** A sender's failure: whether it ever reached the receiver. */
  connected?: boolean;
  /**
   * A bundle's outcome, one element per file in order: stored (`path`, receiver), sent
   * (`sha256`, sender), given up (`error`), or null when the link ended before it.
   */
  files?: ({ path?: string; sha256?: string; error?: string } | null)[];
}

/** One file a bundle's listener expects, and where it goes. */
export interface BundleEntry {
  tempId: string;
  deviceFolder: string;
  fileName: string;
  size: number;
  /** The copy last exchanged under that name: while unchanged, the arriving file replaces it. */
  replace?: FileStamp;
  /** Only `fileName`: a taken name leaves the file unstored, for the sender to offer again. */
  exact?: boolean;
}

/** What the receiver announces in its "direct" frame. */
export interface DirectInvitation {
  port: number;
  fingerprint: string;
  token: string;
}

/** The host's link commands. */
export interface DirectHost {
  /** `offset`: the temporary file holds that many bytes already; the link brings the rest. */
  listen(transferId: string, address: string, size: number, offset?: number): Promise<DirectInvitation>;
  /** From `offset` on; the outcome's count and hash are the whole file's either way. */
  send(a: { id: string; address: string; port: number; fingerprint: string; token: string; filePath: string; size: number; offset?: number }): Promise<null>;
  /** A listener for several files in one link, stored one by one as they arrive. */
  listenBundle(id: string, address: string, files: BundleEntry[]): Promise<DirectInvitation>;
  sendBundle(a: { id: string; address: string; port: number; fingerprint: string; token: string; files: { filePath: string; size: number }[] }): Promise<null>;
  /** Ends a link; once it resolves, nothing more is written for it. */
  cancel(id: string): Promise<null>;
  hash(id: string, target: { filePath: string } | { tempId: string }): Promise<null>;
  /** The links' speed limits in bytes a second (0: none), for the links open now and later: sending paces its writes, receiving its reads. */
  setRates?(upload: number, download: number): Promise<null>;
  onEvent(handler: (event: DirectEvent) => void): void;
}

/** The two ends of the selected candidate pair. */
export interface DirectPair {
  local: string;
  remote: string;
}

type Stat = Record<string, unknown> & { id?: unknown; type?: unknown };

const addressOf = (candidate: Stat): string | undefined => {
  const address = candidate.address ?? candidate.ip;
  return typeof address === 'string' ? address : undefined;
};

/**
 * A dotted IPv4 address that one interface can hold: not in 0.0.0.0/8 (the wildcard among them),
 * not multicast, reserved or broadcast (224.0.0.0 and above).
 */
function isConcreteV4(address: string): boolean {
  const octets = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(address)?.slice(1).map(Number);
  return octets !== undefined && octets.every((octet) => octet <= 255) && octets[0] !== 0 && octets[0] < 224;
}

/**
 * An IPv6 address that one interface can hold and that needs no zone: not the wildcard (all
 * zeros), not link-local (fe80::/10), not multicast (ff00::/8); an IPv4-mapped one by its IPv4 part.
 */
function isConcreteV6(address: string): boolean {
  if (!address.includes(':') || !/^[0-9a-f:.]+$/i.test(address)) return false;
  const mapped = /^::ffff:(\d.*)$/i.exec(address);
  if (mapped) return isConcreteV4(mapped[1]);
  return !address.includes('.') && !/^[0:]+$/.test(address) && !/^(fe[89ab]|ff)/i.test(address);
}

/**
 * An IP address literal (not an mDNS name) of one interface: the receiver's host binds its
 * listener to exactly the local one, and refuses a wildcard.
 */
const isUsableAddress = (address: string | undefined): address is string =>
  address !== undefined && (isConcreteV4(address) || isConcreteV6(address));

/**
 * The selected pair's addresses when the road may be used: a local "host" candidate and a
 * remote "host" or "prflx" one, both concrete IP addresses outside IPv6 link-local. Relayed and
 * server-reflexive pairs, and pairs with an address that is unknown or a wildcard, keep the channel.
 */
export function directPairOf(stats: Iterable<Stat>): DirectPair | undefined {
  const byId = new Map<unknown, Stat>();
  for (const stat of stats) byId.set(stat.id, stat);
  const transport = [...byId.values()].find((stat) => stat.type === 'transport');
  const pair = byId.get(transport?.selectedCandidatePairId);
  const local = pair && byId.get(pair.localCandidateId);
  const remote = pair && byId.get(pair.remoteCandidateId);
  if (!local || !remote || local.candidateType !== 'host' || (remote.candidateType !== 'host' && remote.candidateType !== 'prflx')) return undefined;
  const [localAddress, remoteAddress] = [addressOf(local), addressOf(remote)];
  return isUsableAddress(localAddress) && isUsableAddress(remoteAddress) ? { local: localAddress, remote: remoteAddress } : undefined;
}

/** The pair of a live connection; undefined when it cannot tell. */
export async function directPairOfConnection(connection: PeerConnectionLike | undefined): Promise<DirectPair | undefined> {
  if (!connection?.getStats) return undefined;
  try {
    const report = await connection.getStats();
    const stats: Stat[] = [];
    report.forEach((stat) => stats.push(stat as Stat));
    return directPairOf(stats);
  } catch {
    return undefined;
  }
}

/** Outcomes kept for nobody yet: more than the transfers open at once. */
const KEPT_OUTCOMES = 64;

/**
 * The engine's side of the links: each link's outcome as a promise, its progress to a callback.
 * An outcome that arrives before anyone waits for it is kept until asked for.
 */
export class DirectLinks {
  private readonly waiting = new Map<string, { settle: (event: DirectEvent) => void; progress?: (bytes: number) => void }>();
  private readonly early = new Map<string, DirectEvent>();

  /**
   * Files smaller than this take the channel even where the road is open: for them the link's
   * set-up (an answer, a listener, a handshake, two hashes) costs more than the bytes.
   */
  minBytes = 0;

  constructor(readonly host: DirectHost, minBytes?: number | Promise<number | undefined>) {
    host.onEvent((event) => this.event(event));
    void Promise.resolve(minBytes).then(
      (value) => {
        if (typeof value === 'number' && Number.isFinite(value) && value >= 0) this.minBytes = value;
      },
      () => undefined,
    );
  }

  /** Resolves with the first event of `id` that is not progress; progress goes to `progress`. */
  outcome(id: string, progress?: (bytes: number) => void): Promise<DirectEvent> {
    const kept = this.early.get(id);
    if (kept) {
      this.early.delete(id);
      return Promise.resolve(kept);
    }
    return new Promise((settle) => this.waiting.set(id, { settle, progress }));
  }

  /** Stops waiting for `id`: a later outcome is dropped. */
  forget(id: string): void {
    this.waiting.delete(id);
    this.early.delete(id);
  }

  /**
   * Ends the link `id` before its end: whoever waits for its outcome hears of a failure now,
   * since the host tells nothing of a link it was told to cancel.
   */
  end(id: string): Promise<unknown> {
    const waiter = this.waiting.get(id);
    this.forget(id);
    waiter?.settle({ type: 'failed', id, bytes: 0, error: 'cancelled', connected: true });
    return this.host.cancel(id);
  }

  /** The SHA-256 (hex) and length of a file or a transfer's temporary file; undefined on failure. */
  async hash(id: string, target: { filePath: string } | { tempId: string }): Promise<{ sha256: string; bytes: number } | undefined> {
    const outcome = this.outcome(id);
    try {
      await this.host.hash(id, target);
    } catch {
      this.forget(id);
      return undefined;
    }
    const event = await outcome;
    return event.type === 'hashed' && event.sha256 ? { sha256: event.sha256, bytes: event.bytes } : undefined;
  }

  private event(event: DirectEvent): void {
    const waiter = this.waiting.get(event.id);
    if (event.type === 'progress') {
      waiter?.progress?.(event.bytes);
      return;
    }
    if (!waiter) {
      this.early.set(event.id, event);
      if (this.early.size > KEPT_OUTCOMES) this.early.delete(this.early.keys().next().value!);
      return;
    }
    this.waiting.delete(event.id);
    waiter.settle(event);
  }
}
