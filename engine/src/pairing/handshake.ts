// The pairing handshake: asking to pair, the committed-code exchange, answering, confirming,
// re-approving and unpairing. A pairing changes state only through the local user's action
// (Connect, Accept, Decline, Confirm, Cancel, Re-Approve); messages from the network can make
// a request appear or a code known, never pin a key by themselves. The requester pins only
// when its user confirmed the code on screen and the partner's signed acceptance of that very
// exchange arrived, in either order; the target pins on its user's Accept.
import { textOf, type Payload } from '../payload';
import {
  Decision, LEFT_OUT_MS, LogText, MessageType, PAIR_REQUEST_TIMEOUT_MS, PAIRING_NONCE_BYTES, PairingState,
  type SignalingMessage,
} from '../protocol';
import { PairingBook, type OwnRequest, type PartnerRequest, type ShownExchange } from './book';
import { commitOf, drawNonce, pairingCode } from './identity-key';
import type { PartnerReport } from './registry';
import { exchangeSubject } from './signal-claims';

/** What the requester's panel still waits for before the pairing is made. */
export type PairingWait = 'code' | 'confirmAndAcceptance' | 'confirm' | 'acceptance' | 'nothing';

/** What a pairing panel shows about one request, on either side. */
export interface PairingView {
  state: PairingState;
  /** The six-digit code to compare; "" while the exchange runs or when it cannot be made. */
  verificationCode: string;
  /** The partner takes no part in the committed code: nothing can be compared. */
  unverifiable: boolean;
  /** A key is pinned for this partner and it now presents another one. */
  keyChanged: boolean;
  /** On the requester's side: what is missing before the pairing is made. */
  waitingFor: PairingWait;
}

/** What the handshake uses of the engine: its identity, the signaling connection and the registry. */
export interface PairingLink {
  readonly subtle: SubtleCrypto;
  now(): number;
  me(): { id: string; name: string; hardwareId: string };
  /** Own identity key (SPKI, base64) once known; "" when unavailable. */
  readonly identityKeyReady: Promise<string>;
  send(type: string, payload: Payload, target: string): void;
  sendWithIdentityKey(type: string, payload: Payload, target: string): void;
  /** Sends a claim signed with the identity key; `subject` replaces the named hardware identifier. */
  sendSigned(type: string, payload: Payload, target: string, withKey?: boolean, subject?: string): Promise<void>;
  /** Whether the message was sent to this installation and is signed by `key` (see signed claims). */
  claimIsSigned(message: SignalingMessage, payload: Payload, key: string, subject?: string): Promise<boolean>;
  /** The hardware identifier a message names, when that claim counts. */
  countedHardwareId(message: SignalingMessage, payload: Payload): Promise<string | undefined>;
  sameHolder(a: string, b: string): boolean;
  peerKeyOf(code: string): string;
  pairedKeyOf(code: string): string;
  isPaired(deviceKey: string): boolean;
  pinnedKey(deviceKey: string): string | undefined;
  /** Stores the partner in the registry, saves it, redraws the list and makes its folder. */
  storePartner(partner: PartnerReport): void;
  /** Removes partners from the registry, saves it, redraws the list and drops their connections. */
  removePartners(deviceKeys: string[]): void;
  /** Logs a message that changed nothing, once per sender and reason. */
  ignore(type: string, sender: string, reason: string): void;
  /** The application's callbacks, read at each use. */
  pairRequestReceived(code: string, name: string, hardwareId: string | undefined): void;
  pairResponseReceived(name: string, decision: string): void;
  pairingChanged(): void;
}

export class PairingProtocol {
  private readonly book: PairingBook;
  /** Identifier → until when it is left out of the computers offered to pair with. */
  private readonly leftOutUntil = new Map<string, number>();


  constructor(private readonly link: PairingLink) {
    this.book = new PairingBook(() => link.now(), () => link.pairingChanged());
  }

  // ---- Asking ------------------------------------------------------------------------------

  /** The local user typed a code and pressed Connect: ask that computer to pair. */
  ask(target: string): void {
    console.log(LogText.sendingPairRequest(target));
    void this.askToPair(target, false);
  }

  /** The local user pressed Re-Approve: the same exchange as a request, marked as a re-approval. */
  reapprove(code: string): void {
    console.log(LogText.sendingPairRequest(code));
    void this.askToPair(code, true);
  }

  /**
   * Sends a "pair-request" with a commit to a fresh nonce, so that the code both panels show is
   * fixed only once both nonces are known.
   */
  private async askToPair(target: string, repair: boolean): Promise<void> {
    const request: OwnRequest = { target, repair, keyChanged: false, expiresAt: this.link.now() + PAIR_REQUEST_TIMEOUT_MS };
    const ownKey = await this.link.identityKeyReady;
    if (ownKey) {
      request.ownNonce = drawNonce(PAIRING_NONCE_BYTES);
      request.commit = await commitOf(this.link.subtle, ownKey, request.ownNonce);
    }
    this.book.apply({ kind: 'asked', request });
    const me = this.link.me();
    const payload: Payload = { name: me.name, myHardwareId: me.hardwareId };
    if (ownKey) Object.assign(payload, { publicKey: ownKey, commit: request.commit });
    if (repair) payload.repair = true;
    this.link.send(MessageType.pairRequest, payload, target);
  }

  /** The own request that a message from `sender` answers: it was sent to that code or to an identifier of its connection. */
  private requestAnsweredBy(sender: string): OwnRequest | undefined {
    return this.book.ownRequests().find((request) => request.target === sender || this.link.sameHolder(sender, request.target));
  }

  /** The target's nonce and key: the requester's code is fixed now, and its nonce is revealed. */
  async handleNonce(sender: string, payload: Payload): Promise<void> {
    const request = this.requestAnsweredBy(sender);
    const partnerKey = textOf(payload, 'publicKey');
    const partnerNonce = textOf(payload, 'nonce');
    if (!request || !request.ownNonce) return this.link.ignore(MessageType.pairNonce, sender, 'answers no request of ours');
    if (request.partnerNonce !== undefined) return this.link.ignore(MessageType.pairNonce, sender, 'a nonce already came for this request');
    if (!partnerKey || !partnerNonce) return this.link.ignore(MessageType.pairNonce, sender, 'no key or nonce');
    const ownKey = await this.link.identityKeyReady;
    const verificationCode = await pairingCode(this.link.subtle, ownKey, partnerKey, partnerNonce, request.ownNonce);
    const pinned = this.link.pinnedKey(request.target) ?? this.link.pinnedKey(this.link.pairedKeyOf(sender));
    this.book.apply({
      kind: 'nonceReceived', target: request.target, from: sender, partnerKey, partnerNonce, verificationCode,
      keyChanged: pinned !== undefined && pinned !== partnerKey,
    });
    this.link.send(MessageType.pairReveal, { nonce: request.ownNonce }, sender);
  }

  /** The local user pressed Confirm with `shownCode` on screen. Returns whether it counted. */
  confirm(target: string, shownCode?: string): boolean {
    const request = this.book.ownRequest(target);
    if (!request) return false;
    if (this.isVerifiable(request)) {
      const code = request.verificationCode;
      if (!code || (shownCode !== undefined && shownCode !== code)) {
        this.link.ignore('confirm', target, 'no verified code on screen');
        return false;
      }
      this.book.apply({ kind: 'confirmed', target, code });
    } else {
      this.book.apply({ kind: 'confirmed', target, code: '' });
    }
    this.completeIfReady(target);
    return true;
  }

  /** Forgets an own request: its waiting panel closes; a later answer to it changes nothing. */
  cancel(target: string): void {
    if (this.book.ownRequest(target)) this.book.apply({ kind: 'settled', ids: [target] });
  }

  /** Both sides take part in the committed code: this side has a key and the target may answer with its nonce. */
  private isVerifiable(request: OwnRequest): boolean {
    return request.commit !== undefined;
  }

  /** Handles every "pair-response": an acceptance, a refusal or an unpairing. */
  async handleResponse(message: SignalingMessage, payload: Payload): Promise<void> {
    const { sender } = message;
    const name = textOf(payload, 'name') ?? '';
    const decision = textOf(payload, 'decision') ?? '';
    if (decision === Decision.unpair) return this.handleUnpairNotice(message, payload);
    const request = this.requestAnsweredBy(sender);
    if (!request) return this.link.ignore(MessageType.pairResponse, sender, 'answers no request of ours');
    if (decision !== Decision.accept) {
      this.book.apply({ kind: 'settled', ids: [request.target] });
      this.link.pairResponseReceived(name || sender, decision);
      return;
    }
    const refusal = await this.acceptanceRefusal(request, message, payload);
    if (refusal) return this.link.ignore(MessageType.pairResponse, sender, refusal);
    const hardwareId = await this.link.countedHardwareId(message, payload);
    const acceptance: PartnerReport = { code: sender, name, hardwareId, publicKey: textOf(payload, 'publicKey') };
    // The request may have ended while the signature was checked.
    if (this.book.ownRequest(request.target) !== request) return;
    this.book.apply({ kind: 'accepted', target: request.target, acceptance });
    this.completeIfReady(request.target);
  }

  /**
   * Why an acceptance cannot count for the exchange on screen, or "" when it can: it must come
   * after this side showed its code, from the code that sent the nonce, with the key behind the
   * code, signed by that key over the exchange's nonces.
   */
  private async acceptanceRefusal(request: OwnRequest, message: SignalingMessage, payload: Payload): Promise<string> {
    if (!this.isVerifiable(request)) return '';
    const { partnerKey, partnerNonce, ownNonce, partnerCode, verificationCode } = request;
    if (!verificationCode || !partnerKey || !partnerNonce || !ownNonce) return 'accepts before a code was shown here';
    if (message.sender !== partnerCode) return 'accepts an exchange it did not take part in';
    if (textOf(payload, 'publicKey') !== partnerKey) return 'accepts with another key than the one behind the code shown';
    const subject = exchangeSubject(partnerNonce, ownNonce);
    if (!(await this.link.claimIsSigned(message, payload, partnerKey, subject))) return 'the acceptance is not signed for this exchange by the key behind the code';
    return '';
  }

  /** Pins the partner once the local user confirmed and its acceptance arrived. */
  private completeIfReady(target: string): void {
    const request = this.book.ownRequest(target);
    if (!request || request.confirmedCode === undefined || !request.acceptance) return;
    const partner = request.acceptance;
    this.book.apply({ kind: 'settled', ids: [request.target] });
    this.link.storePartner(partner);
    this.link.pairResponseReceived(partner.name || partner.code, Decision.accept);
  }

  // ---- Answering ---------------------------------------------------------------------------

  /**
   * A partner asks to pair. Its nonce goes back at once, before anyone decides; the panel shows
   * the code once the partner opens its commit. Nothing is stored until the local user accepts.
   */
  async handleRequest(message: SignalingMessage, request: Payload): Promise<void> {
    const sender = message.sender;
    const hardwareId = await this.link.countedHardwareId(message, request);
    if (this.isLeftOut(sender) || (hardwareId !== undefined && this.isLeftOut(hardwareId))) {
      return this.link.ignore(MessageType.pairRequest, sender, 'its request was declined within the hour');
    }
    const partnerKey = textOf(request, 'publicKey');
    const commit = textOf(request, 'commit');
    const pinned = this.link.pinnedKey(hardwareId ?? sender);
    const entry: PartnerRequest = {
      code: sender,
      name: textOf(request, 'name') ?? '',
      hardwareId,
      repair: request.repair === true,
      partnerKey,
      commit: partnerKey ? commit : undefined,
      keyChanged: pinned !== undefined && pinned !== partnerKey,
      shown: new Map(),
    };
    const ownKey = await this.link.identityKeyReady;
    if (entry.commit && ownKey) entry.ownNonce = drawNonce(PAIRING_NONCE_BYTES);
    else entry.commit = undefined;
    // Without a commit nothing can be compared; Accept pins the key the request carried.
    if (!entry.commit) entry.shown.set('', { key: partnerKey });
    // One panel per name (checked after the waits above, which requests may overlap): many
    // identifiers named like a paired computer would otherwise keep panels up, each with
    // Accept enabled, until one is accepted by mistake.
    const claimed = entry.name.trim().toLowerCase();
    if (claimed !== '' && this.book.partnerRequests().some((other) => other.code !== sender && other.name.trim().toLowerCase() === claimed)) {
      return this.link.ignore(MessageType.pairRequest, sender, 'a request under that name is up already');
    }
    this.book.apply({ kind: 'requestReceived', request: entry });
    if (entry.ownNonce) this.link.send(MessageType.pairNonce, { publicKey: ownKey, nonce: entry.ownNonce }, sender);
    this.link.pairRequestReceived(sender, entry.name, hardwareId);
  }

  /** The requester's nonce: it must open the commit of its request, else the request ends. */
  async handleReveal(sender: string, payload: Payload): Promise<void> {
    const request = this.book.partnerRequest(sender);
    const nonce = textOf(payload, 'nonce');
    if (!request || !request.commit || !request.partnerKey || !request.ownNonce) return this.link.ignore(MessageType.pairReveal, sender, 'reveals for no request');
    if (request.verificationCode) return this.link.ignore(MessageType.pairReveal, sender, 'already revealed');
    const partnerKey = request.partnerKey;
    if (!nonce || (await commitOf(this.link.subtle, partnerKey, nonce)) !== request.commit) {
      this.link.ignore(MessageType.pairReveal, sender, 'the nonce does not open the commit; request ended');
      if (this.book.partnerRequest(sender) === request) this.book.apply({ kind: 'settled', ids: [sender] });
      return;
    }
    const ownKey = await this.link.identityKeyReady;
    const verificationCode = await pairingCode(this.link.subtle, ownKey, partnerKey, request.ownNonce, nonce);
    // A newer request from the same code replaced this one meanwhile: its code is not this one.
    if (this.book.partnerRequest(sender) !== request) return;
    this.book.apply({ kind: 'revealed', from: sender, partnerNonce: nonce, verificationCode });
  }

  /**
   * The local user answered a partner's request. An acceptance stores the requester with the
   * key behind the code the user saw (`shownCode`; without it, the code on screen now) and
   * answers with an acceptance signed over that exchange. Returns whether the answer went out.
   */
  respond(code: string, name: string, decision: string, shownCode?: string): boolean {
    console.log(LogText.respondingToPairRequest(code, decision));
    const incoming = this.book.partnerRequest(code);
    const me = this.link.me();
    const answer = { name: me.name, decision, myHardwareId: me.hardwareId };
    if (decision !== Decision.accept) {
      if (incoming) this.book.apply({ kind: 'settled', ids: [code] });
      if (decision === Decision.decline) this.noteDecline([code, incoming?.hardwareId ?? '']);
      this.link.send(MessageType.pairResponse, answer, code);
      return true;
    }
    const exchange = incoming ? this.exchangeShownFor(incoming, shownCode) : null;
    if (!incoming || !exchange) {
      this.link.ignore('accept', code, 'no verified code to accept');
      return false;
    }
    if (exchange.targetNonce && exchange.requesterNonce) {
      void this.link.sendSigned(MessageType.pairResponse, answer, code, true, exchangeSubject(exchange.targetNonce, exchange.requesterNonce));
    } else {
      this.link.sendWithIdentityKey(MessageType.pairResponse, answer, code);
    }
    this.link.storePartner({ code, name, hardwareId: incoming.hardwareId, publicKey: exchange.key });
    this.book.apply({ kind: 'settled', ids: [code] });
    return true;
  }

  /** The exchange behind the code the user saw; null when that code was never shown for the request. */
  private exchangeShownFor(request: PartnerRequest, shownCode: string | undefined): ShownExchange | null {
    const code = shownCode ?? request.verificationCode ?? '';
    return request.shown.get(code) ?? null;
  }

  /**
   * A computer whose request the user declined is neither offered nor asked about again for a
   * while: declining changed nothing for its next request.
   */
  private noteDecline(ids: string[]): void {
    const until = this.link.now() + LEFT_OUT_MS;
    for (const id of ids.filter(Boolean)) this.leftOutUntil.set(id, until);
  }

  /** Whether the computer under `id` is left out of the computers offered to pair with, and its requests. */
  isLeftOut(id: string): boolean {
    return (this.leftOutUntil.get(id) ?? 0) > this.link.now();
  }

  // ---- Unpairing ---------------------------------------------------------------------------

  /**
   * The partner unpaired this computer: forget it under its code and its hardware identifier.
   * A pairing whose key is pinned goes only on a notice signed with that key.
   */
  private async handleUnpairNotice(message: SignalingMessage, payload: Payload): Promise<void> {
    const code = message.sender;
    const hardwareId = this.link.peerKeyOf(code);
    const removable: string[] = [];
    for (const key of new Set([code, hardwareId])) {
      if (!this.link.isPaired(key)) continue;
      const pinned = this.link.pinnedKey(key);
      if (pinned !== undefined && !(await this.link.claimIsSigned(message, payload, pinned))) {
        this.link.ignore(MessageType.pairResponse, code, `unpair notice for ${key} is not signed by its pinned key`);
        continue;
      }
      removable.push(key);
    }
    if (removable.length > 0) this.link.removePartners(removable);
  }

  // ---- What the panels show ------------------------------------------------------------------

  /** What the pairing panels show about the request with this partner (by its code or the typed target). */
  view(id: string): PairingView {
    const state = this.book.stateOf(id, this.link.isPaired(id));
    const incoming = this.book.partnerRequest(id);
    if (incoming && state !== PairingState.requested) {
      return { state, verificationCode: incoming.verificationCode ?? '', unverifiable: !incoming.commit, keyChanged: incoming.keyChanged, waitingFor: 'nothing' };
    }
    const own = this.book.ownRequest(id);
    if (own) {
      return { state, verificationCode: own.verificationCode ?? '', unverifiable: !this.isVerifiable(own), keyChanged: own.keyChanged, waitingFor: this.waitOf(own) };
    }
    return { state, verificationCode: '', unverifiable: false, keyChanged: false, waitingFor: 'nothing' };
  }

  private waitOf(request: OwnRequest): PairingWait {
    if (this.isVerifiable(request) && !request.verificationCode) return 'code';
    const confirmed = request.confirmedCode !== undefined;
    const accepted = request.acceptance !== undefined;
    if (!confirmed && !accepted) return 'confirmAndAcceptance';
    if (!confirmed) return 'confirm';
    return accepted ? 'nothing' : 'acceptance';
  }

  /** Own requests still waiting, by the target as typed, for the requester's panel. */
  ownRequestTargets(): string[] {
    return this.book.ownRequests().map((request) => request.target);
  }

  hasOwnRequest(target: string): boolean {
    return this.book.ownRequest(target) !== undefined;
  }
}

