import { describe, expect, test } from 'vitest';
import { fromBase64, toBase64 } from './channel';

describe('base64 for the byte path', () => {
  test.each([0, 1, 2, 3, 4, 5, 100, 8191, 8192, 8193, 32768, 32769])('%i bytes survive the round trip', (size) => {
    const bytes = Uint8Array.from({ length: size }, (_, i) => (i * 131 + 7) & 0xff);
    const text = toBase64(bytes);
    expect(text).toBe(Buffer.from(bytes).toString('base64'));
    expect(fromBase64(text)).toEqual(bytes);
  });
});
