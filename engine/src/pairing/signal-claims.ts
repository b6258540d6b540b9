// Signed signaling claims. Towards a partner whose key is pinned, the messages that re-map its
// hardware identifier ("identity-response", "identity-confirm") or remove the pairing (an
// "unpair" notice) carry the sender's clock and a signature by its identity key over who sent
// it to whom, what it claims and when; so does every acceptance of a committed pairing
// exchange, signed by the key behind the code on screen. Anyone in the group can claim an
// identifier or answer a request; only the holder of the key can sign the claim.
import { signText, verifyText, type IdentityKey } from './identity-key';
import { textOf, type Payload } from '../payload';
import { SIGNAL_CLAIM_CONTEXT, SIGNAL_CLAIM_MAX_SKEW_MS } from '../protocol';

export interface ClaimEnvelope {
  type: string;
  sender: string;
  receiver: string;
}

/**
 * What a claim is about: the hardware identifier it names, or for an acceptance of a pairing
 * exchange the two nonces of that exchange, so that the acceptance counts for that exchange only.
 */
export function exchangeSubject(targetNonce: string, requesterNonce: string): string {
  return `${targetNonce}|${requesterNonce}`;
}

function claimText({ type, sender, receiver }: ClaimEnvelope, payload: Payload, at: number, subject?: string): string {
  const hardwareId = subject ?? textOf(payload, 'myHardwareId') ?? '';
  const decision = textOf(payload, 'decision') ?? '';
  return `${SIGNAL_CLAIM_CONTEXT}|${type}|${sender}|${receiver}|${hardwareId}|${decision}|${at}`;
}

/** The payload with `at` and `signature` added; `subject` replaces the named hardware identifier. */
export async function signClaim(subtle: SubtleCrypto, key: IdentityKey, envelope: ClaimEnvelope, payload: Payload, at: number, subject?: string): Promise<Payload> {
  return { ...payload, at, signature: await signText(subtle, key, claimText(envelope, payload, at, subject)) };
}

/** Whether the claim is signed with the pinned key, for this very sender and receiver, and recent. */
export async function claimVerifies(subtle: SubtleCrypto, pinnedKey: string, envelope: ClaimEnvelope, payload: Payload, now: number, subject?: string): Promise<boolean> {
  const at = payload.at;
  const signature = textOf(payload, 'signature');
  if (typeof at !== 'number' || !Number.isSafeInteger(at) || !signature) return false;
  if (Math.abs(now - at) > SIGNAL_CLAIM_MAX_SKEW_MS) return false;
  return verifyText(subtle, pinnedKey, signature, claimText(envelope, payload, at, subject));
}
