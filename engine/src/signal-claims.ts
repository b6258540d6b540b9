// Signed signaling claims. Towards a partner whose key is pinned, the messages that re-map its
// hardware identifier ("identity-response", "identity-confirm") or remove the pairing (an
// "unpair" notice) carry the sender's clock and a signature by its identity key over who sent
// it to whom, what it claims and when. Anyone in the group can claim an identifier; only the
// pinned partner can sign the claim.
import { signText, verifyText, type IdentityKey } from './identity-key';
import { textOf, type Payload } from './payload';
import { SIGNAL_CLAIM_CONTEXT, SIGNAL_CLAIM_MAX_SKEW_MS } from './protocol';

export interface ClaimEnvelope {
  type: string;
  sender: string;
  receiver: string;
}

function claimText({ type, sender, receiver }: ClaimEnvelope, payload: Payload, at: number): string {
  const hardwareId = textOf(payload, 'myHardwareId') ?? '';
  const decision = textOf(payload, 'decision') ?? '';
  return `${SIGNAL_CLAIM_CONTEXT}|${type}|${sender}|${receiver}|${hardwareId}|${decision}|${at}`;
}

/** The payload with `at` and `signature` added. */
export async function signClaim(subtle: SubtleCrypto, key: IdentityKey, envelope: ClaimEnvelope, payload: Payload, at: number): Promise<Payload> {
  return { ...payload, at, signature: await signText(subtle, key, claimText(envelope, payload, at)) };
}

/** Whether the claim is signed with the pinned key, for this very sender and receiver, and recent. */
export async function claimVerifies(subtle: SubtleCrypto, pinnedKey: string, envelope: ClaimEnvelope, payload: Payload, now: number): Promise<boolean> {
  const at = payload.at;
  const signature = textOf(payload, 'signature');
  if (typeof at !== 'number' || !Number.isSafeInteger(at) || !signature) return false;
  if (Math.abs(now - at) > SIGNAL_CLAIM_MAX_SKEW_MS) return false;
  return verifyText(subtle, pinnedKey, signature, claimText(envelope, payload, at));
}
