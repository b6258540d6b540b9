import { describe, expect, it } from 'vitest';
import { loadOrCreateIdentityKey, verificationCode } from './identity-key';
import { memoryKeyStore } from '../seams';

const subtle = globalThis.crypto.subtle;

describe('identity key', () => {
  it('is a P-256 public key in SPKI, with a private half that cannot be exported', async () => {
    const key = await loadOrCreateIdentityKey(subtle, memoryKeyStore());
    const imported = await subtle.importKey('spki', Uint8Array.from(atob(key.publicKey), (c) => c.charCodeAt(0)), { name: 'ECDSA', namedCurve: 'P-256' }, true, ['verify']);
    expect(imported.algorithm).toMatchObject({ name: 'ECDSA', namedCurve: 'P-256' });
    expect(key.keyPair.privateKey.extractable).toBe(false);
    await expect(subtle.exportKey('pkcs8', key.keyPair.privateKey)).rejects.toThrow();
  });
});

describe('verification code', () => {
  it('is six digits, the same from either side, from the first four digest bytes', async () => {
    const [a, b] = ['KEY-A', 'KEY-B'];
    const digest = new Uint8Array(await subtle.digest('SHA-256', new TextEncoder().encode('KEY-AKEY-B')));
    const expected = String((((digest[0] << 24) >>> 0) + (digest[1] << 16) + (digest[2] << 8) + digest[3]) % 1_000_000).padStart(6, '0');
    expect(await verificationCode(subtle, a, b)).toBe(expected);
    expect(await verificationCode(subtle, b, a)).toBe(expected);
    expect(expected).toMatch(/^\d{6}$/);
  });
});
