// Work asked for in bursts (a file arrived, a transfer moved on) done at most once a gap.

export interface GapClock {
  now(): number;
  setTimeout(run: () => void, ms: number): unknown;
}

/**
 * `run` at once when it last ran at least `gapMs` ago, else once when that time has passed,
 * for every call meanwhile: the last call is never dropped.
 */
export function spaced(run: () => void, gapMs: number, clock: GapClock): () => void {
  let last = -Infinity;
  let waiting = false;
  const go = () => {
    last = clock.now();
    run();
  };
  return () => {
    if (waiting) return;
    const wait = last + gapMs - clock.now();
    if (wait <= 0) return go();
    waiting = true;
    clock.setTimeout(() => {
      waiting = false;
      go();
    }, wait);
  };
}

export const windowClock: GapClock = {
  now: () => Date.now(),
  setTimeout: (run, ms) => window.setTimeout(run, ms),
};
