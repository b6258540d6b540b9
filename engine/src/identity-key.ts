// The identity key of this installation: one ECDSA P-256 key pair, made at the first start
// and kept for good. Its public half, exported as SPKI and base64-encoded, travels in the
// pairing and identity messages; partners pin it at pairing. The private half is not
// extractable and never leaves the key store.
import type { IdentityKeyStore } from './seams';

export const IDENTITY_KEY_ALGORITHM: EcKeyGenParams = { name: 'ECDSA', namedCurve: 'P-256' };

export interface IdentityKey {
  /** SPKI, base64. */
  publicKey: string;
  keyPair: CryptoKeyPair;
}

export function toBase64(bytes: Uint8Array): string {
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary);
}

/** Reads the stored key pair, or makes one and stores it before using it. */
export async function loadOrCreateIdentityKey(subtle: SubtleCrypto, store: IdentityKeyStore): Promise<IdentityKey> {
  let keyPair = await store.load();
  if (!keyPair) {
    keyPair = (await subtle.generateKey(IDENTITY_KEY_ALGORITHM, false, ['sign', 'verify'])) as CryptoKeyPair;
    await store.save(keyPair);
  }
  const spki = await subtle.exportKey('spki', keyPair.publicKey);
  return { publicKey: toBase64(new Uint8Array(spki)), keyPair };
}

/**
 * The six-digit code two people compare to make sure each computer pinned the other's key:
 * SHA-256 over the UTF-8 text of the two base64 keys, the smaller first, with nothing between
 * them; the first four bytes of the digest as an unsigned big-endian number modulo 1000000,
 * written with six digits. The same on both computers, since the order does not depend on
 * which side computes it.
 */
export async function verificationCode(subtle: SubtleCrypto, keyA: string, keyB: string): Promise<string> {
  const [first, second] = [keyA, keyB].sort();
  const digest = await subtle.digest('SHA-256', new TextEncoder().encode(first + second));
  const number = new DataView(digest).getUint32(0, false);
  return String(number % 1_000_000).padStart(6, '0');
}
