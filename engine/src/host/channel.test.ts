import { describe, expect, test } from 'vitest';
import { fromBase64, toBase64 } from './channel';

describe('base64 for the byte path', () => {
  test.each([0, 1, 2, 3, 4, 5, 11, 12, 13, 14, 100, 8191, 8192, 8193, 32768, 32769])('%i bytes survive the round trip', (size) => {
    const bytes = Uint8Array.from({ length: size }, (_, i) => (i * 131 + 7) & 0xff);
    const text = toBase64(bytes);
    expect(text).toBe(Buffer.from(bytes).toString('base64'));
    expect(fromBase64(text)).toEqual(bytes);
  });
});

describe('decoding into a reused buffer', () => {
  test('lands in the given buffer when it has room, in a new one when it has not', () => {
    const bytes = Uint8Array.from({ length: 100 }, (_, i) => 255 - i);
    const text = Buffer.from(bytes).toString('base64');
    const roomy = new Uint8Array(32768);
    const view = fromBase64(text, roomy);
    expect(view).toEqual(bytes);
    expect(view.buffer).toBe(roomy.buffer);
    const exact = new Uint8Array(100);
    expect(fromBase64(text, exact).buffer).toBe(exact.buffer);
    const piece = new Uint8Array(32768);
    expect(fromBase64(Buffer.alloc(32768, 7).toString('base64'), piece).buffer).toBe(piece.buffer);
    const small = new Uint8Array(10);
    const fresh = fromBase64(text, small);
    expect(fresh).toEqual(bytes);
    expect(fresh.buffer).not.toBe(small.buffer);
  });

  test.each(['Zm9', 'Zm9v\u00e9AAA', 'Zm9vYg=\u0100'])('refuses an answer that is not base64: %j', (text) => {
    expect(() => fromBase64(text)).toThrow('not base64');
  });
});
