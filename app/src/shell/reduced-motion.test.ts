import { describe, expect, it } from 'vitest';
import { followReducedMotion } from './reduced-motion';

describe('reduced motion', () => {
  it('skips the scripted animations while the system asks for reduced motion; nothing after the undoing', () => {
    const query = Object.assign(new EventTarget(), { matches: true });
    const asked: string[] = [];
    const config = { skipAnimations: false };
    const undo = followReducedMotion({ matchMedia: (q) => (asked.push(q), query), config });
    expect(asked).toEqual(['(prefers-reduced-motion: reduce)']);
    expect(config.skipAnimations).toBe(true);
    for (const matches of [false, true, false]) {
      query.matches = matches;
      query.dispatchEvent(new Event('change'));
      expect(config.skipAnimations).toBe(matches);
    }
    undo();
    query.matches = true;
    query.dispatchEvent(new Event('change'));
    expect(config.skipAnimations).toBe(false);
  });
});
