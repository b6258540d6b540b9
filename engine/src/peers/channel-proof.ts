// The channel proof: the first frame each side sends on a partner's data channel, a signature
// by its identity key over the DTLS fingerprints of both ends. DTLS makes sure the far end
// holds the certificate behind the remote fingerprint, so a valid proof shows that the partner
// holds the key pinned at pairing and that no one relays the channel in between.
import { authFrame } from '../transfers/channel-messages';
import { IDENTITY_KEY_ALGORITHM, fromBase64, toBase64, type IdentityKey } from '../pairing/identity-key';
import { CHANNEL_PROOF_CONTEXT, ChannelMessageType } from '../protocol';

const SIGNATURE_ALGORITHM: EcdsaParams = { name: 'ECDSA', hash: 'SHA-256' };

/** The first `a=fingerprint` value of a session description ("sha-256 AB:CD:..."), or "". */
export function fingerprintOf(description: RTCSessionDescriptionInit | null | undefined): string {
  const match = /^a=fingerprint:(.+)$/m.exec(description?.sdp ?? '');
  return match ? match[1].trim() : '';
}

function provenText(signerFingerprint: string, verifierFingerprint: string): Uint8Array {
  return new TextEncoder().encode(`${CHANNEL_PROOF_CONTEXT}|${signerFingerprint}|${verifierFingerprint}`);
}

/** The "auth" frame this side sends: its key and its signature over its own, then the partner's fingerprint. */
export async function makeProof(subtle: SubtleCrypto, key: IdentityKey, ownFingerprint: string, partnerFingerprint: string, index = false): Promise<string> {
  const signature = await subtle.sign(SIGNATURE_ALGORITHM, key.keyPair.privateKey, provenText(ownFingerprint, partnerFingerprint));
  return authFrame(key.publicKey, toBase64(new Uint8Array(signature)), index);
}

/**
 * Whether a frame is an "auth" frame signed with the pinned key over the text that names the
 * partner's fingerprint (this side's remote one) first and this side's local one second.
 */
export async function checkProof(
  subtle: SubtleCrypto,
  pinnedKey: string,
  frame: unknown,
  remoteFingerprint: string,
  localFingerprint: string,
): Promise<boolean> {
  if (typeof frame !== 'string' || !remoteFingerprint || !localFingerprint) return false;
  const message: unknown = JSON.parse(frame);
  if (typeof message !== 'object' || message === null) return false;
  const { type, signature } = message as { type?: unknown; signature?: unknown };
  if (type !== ChannelMessageType.auth || typeof signature !== 'string') return false;
  const key = await subtle.importKey('spki', fromBase64(pinnedKey), IDENTITY_KEY_ALGORITHM, false, ['verify']);
  return subtle.verify(SIGNATURE_ALGORITHM, key, fromBase64(signature), provenText(remoteFingerprint, localFingerprint));
}
