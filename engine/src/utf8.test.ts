import { describe, expect, it } from 'vitest';
import { utf8Length } from './utf8';

describe('UTF-8 lengths', () => {
  it('counts UTF-8 bytes, a lone surrogate as three', () => {
    expect([utf8Length('aé€😀'), utf8Length('\ud800'), utf8Length('')]).toEqual([10, 3, 0]);
  });
});
