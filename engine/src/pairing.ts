// The in-memory side of pairing: own requests waiting for their answer, and the identity keys
// that arrived with requests that the local user has not answered yet.
import { PAIR_REQUEST_TIMEOUT_MS } from './protocol';

/** Targets of own pairing requests; each one counts as unanswered for ten minutes. */
export class UnansweredRequests {
  private readonly expiries = new Map<string, number>();

  constructor(private readonly now: () => number, private readonly lifetimeMs = PAIR_REQUEST_TIMEOUT_MS) {}

  add(target: string): void {
    this.dropExpired();
    this.expiries.delete(target);
    this.expiries.set(target, this.now() + this.lifetimeMs);
  }

  has(target: string): boolean {
    this.dropExpired();
    return this.expiries.has(target);
  }

  settle(...targets: string[]): void {
    for (const target of targets) this.expiries.delete(target);
  }

  private dropExpired(): void {
    const now = this.now();
    for (const [target, expiry] of this.expiries) if (expiry <= now) this.expiries.delete(target);
  }
}

/** Bounds the keys kept for requests that stay unanswered. */
const OFFERED_KEYS_LIMIT = 64;

/**
 * The identity key each requester sent with its latest "pair-request" (or with the
 * "identity-confirm" that raised a re-approval), by its device code, until the local user
 * answers. The oldest are dropped beyond a small limit.
 */
export class OfferedKeys {
  private readonly keys = new Map<string, string>();

  remember(code: string, publicKey: string | undefined): void {
    this.keys.delete(code);
    if (!publicKey) return;
    this.keys.set(code, publicKey);
    if (this.keys.size > OFFERED_KEYS_LIMIT) this.keys.delete(this.keys.keys().next().value as string);
  }

  get(code: string): string | undefined {
    return this.keys.get(code);
  }

  take(code: string): string | undefined {
    const publicKey = this.keys.get(code);
    this.keys.delete(code);
    return publicKey;
  }
}
