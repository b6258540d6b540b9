// The identity key of this installation: one ECDSA P-256 key pair, made at the first start
// and kept for good. Its public half, exported as SPKI and base64-encoded, travels in the
// pairing and identity messages; partners pin it at pairing. The private half is not
// extractable and never leaves the key store.
import type { IdentityKeyStore } from '../seams';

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

export function fromBase64(text: string): Uint8Array {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

const SIGNATURE_ALGORITHM: EcdsaParams = { name: 'ECDSA', hash: 'SHA-256' };

/** Signs UTF-8 text with the own key; the signature in base64. */
export async function signText(subtle: SubtleCrypto, key: IdentityKey, text: string): Promise<string> {
  const signature = await subtle.sign(SIGNATURE_ALGORITHM, key.keyPair.privateKey, new TextEncoder().encode(text));
  return toBase64(new Uint8Array(signature));
}

/** Whether a base64 signature over UTF-8 text verifies with a partner's key; false for anything malformed. */
export async function verifyText(subtle: SubtleCrypto, publicKey: string, signature: string, text: string): Promise<boolean> {
  try {
    const key = await subtle.importKey('spki', fromBase64(publicKey), IDENTITY_KEY_ALGORITHM, false, ['verify']);
    return await subtle.verify(SIGNATURE_ALGORITHM, key, fromBase64(signature), new TextEncoder().encode(text));
  } catch {
    return false;
  }
}

async function sha256(subtle: SubtleCrypto, text: string): Promise<Uint8Array> {
  return new Uint8Array(await subtle.digest('SHA-256', new TextEncoder().encode(text)));
}

/** A fresh random nonce of the pairing exchange, base64. */
export function drawNonce(bytes: number): string {
  return toBase64(globalThis.crypto.getRandomValues(new Uint8Array(bytes)));
}

/** The requester's commit: SHA-256 over its key text, "|" and its nonce, base64. */
export async function commitOf(subtle: SubtleCrypto, publicKey: string, nonce: string): Promise<string> {
  return toBase64(await sha256(subtle, `${publicKey}|${nonce}`));
}

function sortedKeys(keyA: string, keyB: string): string {
  return [keyA, keyB].sort().join('|');
}

/**
 * The six-digit code both pairing panels show: SHA-256 over the two keys in sorted order, the
 * target's nonce and the requester's nonce, joined with "|"; the first four bytes as an unsigned
 * big-endian number modulo 1000000, six digits. Neither side can choose it: the requester
 * committed to its nonce before it saw the target's.
 */
export async function pairingCode(subtle: SubtleCrypto, keyA: string, keyB: string, targetNonce: string, requesterNonce: string): Promise<string> {
  const digest = await sha256(subtle, `${sortedKeys(keyA, keyB)}|${targetNonce}|${requesterNonce}`);
  const number = new DataView(digest.buffer).getUint32(0, false);
  return String(number % 1_000_000).padStart(6, '0');
}

/**
 * The long fingerprint of a pairing, to compare at any later time: the first 12 bytes of
 * SHA-256 over the two keys in sorted order as a decimal number, thirty digits in six groups of five.
 */
export async function pairFingerprint(subtle: SubtleCrypto, keyA: string, keyB: string): Promise<string> {
  const [first, second] = [keyA, keyB].sort();
  const digest = await sha256(subtle, first + second);
  let number = 0n;
  for (const byte of digest.subarray(0, 12)) number = (number << 8n) | BigInt(byte);
  const digits = number.toString().padStart(30, '0');
  return digits.match(/.{5}/g)!.join(' ');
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
