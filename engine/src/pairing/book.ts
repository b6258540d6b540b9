// The in-memory side of pairing: the requests this side sent and waits on, and the requests
// partners sent that the local user has not answered yet, each with its part of the committed
// code exchange. Every change of a pairing's state goes through `PairingBook.apply`; the
// pairing protocol does the signaling and the cryptography and hands the results in as events.
import { PAIR_REQUEST_TIMEOUT_MS, PairingState } from '../protocol';
import type { PartnerReport } from './registry';

/** A request this side sent ("requested"). */
export interface OwnRequest {
  /** What the user typed: a device code or a hardware identifier. */
  target: string;
  expiresAt: number;
  /** A re-approval this side started: the partner still holds the pairing. */
  repair: boolean;
  /** This side's nonce and the commit to it; absent when this side has no identity key. */
  ownNonce?: string;
  commit?: string;
  /** From the target's "pair-nonce": the first one counts, later ones are ignored. */
  partnerCode?: string;
  partnerKey?: string;
  partnerNonce?: string;
  /** The code on this side's panel, once the target's nonce is known. */
  verificationCode?: string;
  /** The target's key differs from the one pinned for it: Confirm accepts the new key. */
  keyChanged: boolean;
  /** The code that was on screen when the local user pressed Confirm ("" where none can be shown). */
  confirmedCode?: string;
  /** The partner's acceptance of this very exchange, checked; it pins nothing before Confirm. */
  acceptance?: PartnerReport;
}

/** A code shown on the target's panel: the key behind it and the nonces of its exchange. */
export interface ShownExchange {
  key?: string;
  targetNonce?: string;
  requesterNonce?: string;
}

/** A request a partner sent ("requested by the partner"), not answered yet. */
export interface PartnerRequest {
  /** The requester's device code. */
  code: string;
  name: string;
  /** The hardware identifier it named, when that claim counted. */
  hardwareId?: string;
  repair: boolean;
  partnerKey?: string;
  commit?: string;
  /** This side's nonce, sent at once in "pair-nonce". */
  ownNonce?: string;
  /** The requester's nonce, once it opened the commit. */
  partnerNonce?: string;
  /** The code on this side's panel, once the requester's nonce opened its commit. */
  verificationCode?: string;
  /** A key is pinned for this partner and the request carries another one. */
  keyChanged: boolean;
  /** Every code shown for this request, with its exchange: Accept pins the key of the one the user saw. */
  shown: Map<string, ShownExchange>;
}

export type PairingEvent =
  | { kind: 'asked'; request: OwnRequest }
  | { kind: 'nonceReceived'; target: string; from: string; partnerKey: string; partnerNonce: string; verificationCode: string; keyChanged: boolean }
  | { kind: 'confirmed'; target: string; code: string }
  | { kind: 'accepted'; target: string; acceptance: PartnerReport }
  | { kind: 'requestReceived'; request: PartnerRequest }
  | { kind: 'revealed'; from: string; partnerNonce: string; verificationCode: string }
  | { kind: 'settled'; ids: string[] };

/** Bounds the partner requests kept while the local user does not answer. */
const PARTNER_REQUESTS_LIMIT = 64;

export class PairingBook {
  private readonly own = new Map<string, OwnRequest>();
  private readonly partners = new Map<string, PartnerRequest>();

  constructor(
    private readonly now: () => number,
    private readonly changed: () => void = () => {},
    private readonly lifetimeMs = PAIR_REQUEST_TIMEOUT_MS,
  ) {}

  /** The pairing with the partner known under `id`, given whether the registry holds it. */
  stateOf(id: string, paired: boolean): PairingState {
    if (paired) return PairingState.paired;
    if (this.ownRequest(id)) return PairingState.requested;
    if (this.partners.has(id)) return PairingState.requestedByPartner;
    return PairingState.notPaired;
  }

  ownRequest(target: string): OwnRequest | undefined {
    this.dropExpired();
    return this.own.get(target);
  }

  ownRequests(): OwnRequest[] {
    this.dropExpired();
    return [...this.own.values()];
  }

  partnerRequest(code: string): PartnerRequest | undefined {
    return this.partners.get(code);
  }

  partnerRequests(): PartnerRequest[] {
    return [...this.partners.values()];
  }

  /** The one place where a pairing changes state. */
  apply(event: PairingEvent): void {
    switch (event.kind) {
      case 'asked':
        this.own.delete(event.request.target);
        this.own.set(event.request.target, event.request);
        break;
      case 'nonceReceived': {
        const request = this.ownRequest(event.target);
        if (!request || request.partnerNonce !== undefined) return;
        Object.assign(request, {
          partnerCode: event.from,
          partnerKey: event.partnerKey,
          partnerNonce: event.partnerNonce,
          verificationCode: event.verificationCode,
          keyChanged: event.keyChanged,
        });
        break;
      }
      case 'confirmed': {
        const request = this.ownRequest(event.target);
        if (!request) return;
        request.confirmedCode = event.code;
        break;
      }
      case 'accepted': {
        const request = this.ownRequest(event.target);
        if (!request) return;
        request.acceptance = event.acceptance;
        break;
      }
      case 'requestReceived': {
        // A code shown for an earlier request of the same partner still stands for its key.
        const earlier = this.partners.get(event.request.code);
        for (const [code, exchange] of earlier?.shown ?? []) if (code !== '') event.request.shown.set(code, exchange);
        this.partners.delete(event.request.code);
        this.partners.set(event.request.code, event.request);
        if (this.partners.size > PARTNER_REQUESTS_LIMIT) this.partners.delete(this.partners.keys().next().value as string);
        break;
      }
      case 'revealed': {
        const request = this.partners.get(event.from);
        if (!request) return;
        request.verificationCode = event.verificationCode;
        request.partnerNonce = event.partnerNonce;
        request.shown.set(event.verificationCode, { key: request.partnerKey, targetNonce: request.ownNonce, requesterNonce: event.partnerNonce });
        break;
      }
      case 'settled':
        for (const id of event.ids) {
          this.own.delete(id);
          this.partners.delete(id);
        }
        break;
    }
    this.changed();
  }

  private dropExpired(): void {
    const now = this.now();
    for (const [target, request] of this.own) if (request.expiresAt <= now) this.own.delete(target);
  }
}
