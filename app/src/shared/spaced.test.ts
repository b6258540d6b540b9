import { describe, expect, it } from 'vitest';
import { spaced } from './spaced';

describe('spaced work', () => {
  it('runs a burst of calls at once, then at most once a gap, never dropping the last', () => {
    let now = 0;
    const timers: Array<{ at: number; run: () => void }> = [];
    const runs: number[] = [];
    const call = spaced(() => void runs.push(now), 1000, {
      now: () => now,
      setTimeout: (run, ms) => timers.push({ at: now + ms, run }),
    });
    const advance = (to: number) => {
      for (now = now + 1; now <= to; now++) {
        for (const timer of timers.splice(0).filter((t) => (t.at <= now ? (t.run(), false) : true))) timers.push(timer);
      }
      now = to;
    };
    // Calls at these times; the runs that follow them.
    for (const at of [0, 10, 20, 500, 999, 1500, 4000]) {
      advance(at);
      call();
    }
    advance(6000);
    expect(runs).toEqual([0, 1000, 2000, 4000]);
  });
});
