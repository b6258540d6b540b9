import { describe, expect, it, vi } from 'vitest';
import { memoryStorage } from '../seams';
import { BURST_SECONDS, MAX_LIMIT_KIB, pace, readSpeedLimits, SpeedLimiter, TokenBucket, writeSpeedLimits } from './rate-limit';

/** A clock of the test's own, and timers that run on it. */
function fakeTime() {
  let now = 0;
  const timers = {
    now: () => now,
    setTimeout: (run: () => void, ms: number) => {
      now += ms;
      queueMicrotask(run);
      return 0;
    },
    clearTimeout: () => {},
  };
  return { timers, advance: (ms: number) => (now += ms) };
}

/** Moves `total` bytes in pieces through the buckets; the seconds it took on the fake clock. */
async function secondsToMove(buckets: TokenBucket[], timers: ReturnType<typeof fakeTime>['timers'], total: number, piece: number): Promise<number> {
  const start = timers.now();
  for (let moved = 0; moved < total; moved += piece) await pace(buckets, piece, timers);
  return (timers.now() - start) / 1000;
}

const KiB = 1024;
const MiB = 1024 * KiB;

describe('TokenBucket', () => {
  it.each([
    { rate: 2 * MiB, piece: 32 * KiB },
    { rate: 2 * MiB, piece: 1 * MiB },
    { rate: 100 * KiB, piece: 32 * KiB },
    { rate: 1 * KiB, piece: 32 * KiB },
  ])('holds $rate B/s over a minute in pieces of $piece', async ({ rate, piece }) => {
    const { timers } = fakeTime();
    const bucket = new TokenBucket(timers.now, rate);
    const seconds = await secondsToMove([bucket], timers, rate * 60, piece);
    // A minute less at most the burst and one piece that goes on credit.
    expect(seconds).toBeGreaterThanOrEqual(60 - BURST_SECONDS - piece / rate - 0.01);
    expect(seconds).toBeLessThanOrEqual(60);
  });

  it('lets no more than its burst go at once after a pause', () => {
    const { timers, advance } = fakeTime();
    const bucket = new TokenBucket(timers.now, MiB);
    advance(10_000);
    bucket.take(MiB);
    expect(bucket.delay()).toBe(Math.ceil((1 - BURST_SECONDS) * 1000));
  });

  it('pays a debt at a changed rate, also in the middle of a wait', async () => {
    const { timers, advance } = fakeTime();
    const bucket = new TokenBucket(timers.now, MiB);
    bucket.take(MiB + 256 * KiB);
    expect(bucket.delay()).toBe(1000);
    bucket.setRate(4 * MiB);
    expect(bucket.delay()).toBe(250);
    // Slowed down while a sender waits: the rest of its wait is at the new rate.
    bucket.setRate(MiB);
    advance(100);
    bucket.setRate(512 * KiB);
    expect(bucket.delay()).toBe(1800);
  });

  it('never waits when off, and starts full when switched on', () => {
    const { timers } = fakeTime();
    const bucket = new TokenBucket(timers.now);
    bucket.take(2 ** 40);
    expect(bucket.delay()).toBe(0);
    bucket.setRate(MiB);
    bucket.take(MiB * BURST_SECONDS);
    expect(bucket.delay()).toBe(0);
    bucket.take(1);
    expect(bucket.delay()).toBeGreaterThan(0);
    bucket.setRate(0);
    expect(bucket.delay()).toBe(0);
  });
});

describe('SpeedLimiter', () => {
  it('sends a partner no faster than the smaller of the own upload and its download limit', async () => {
    const { timers } = fakeTime();
    const rates = vi.fn(async () => null);
    const limiter = new SpeedLimiter(timers, { upload: 2048, download: 0 }, { setRates: rates });
    expect(rates).toHaveBeenLastCalledWith(2 * MiB, 0);
    limiter.announced('B', { download: MiB });
    limiter.announced('C', { download: 'fast' });
    expect(limiter.limitFor('A', 'sending')).toBe(2 * MiB);
    expect(limiter.limitFor('B', 'sending')).toBe(MiB);
    expect(limiter.limitFor('C', 'sending')).toBe(2 * MiB);
    const start = timers.now();
    for (let moved = 0; moved < 10 * MiB; moved += 32 * KiB) await limiter.pace('B', 32 * KiB);
    expect((timers.now() - start) / 1000).toBeCloseTo(10 - BURST_SECONDS, 0);

    limiter.set({ upload: 0, download: 512 });
    expect(rates).toHaveBeenLastCalledWith(0, 512 * KiB);
    expect(limiter.limitFor('A', 'sending')).toBe(0);
    expect(limiter.limitFor('A', 'receiving')).toBe(512 * KiB);
    expect(limiter.announcement()).toBe(JSON.stringify({ type: 'limits', download: 512 * KiB }));
    limiter.announced('B', { download: 0 });
    expect(limiter.limitFor('B', 'sending')).toBe(0);
  });

  it.each([
    ['nothing stored', undefined, { upload: 0, download: 0 }],
    ['both limits', '{"upload":100,"download":2048}', { upload: 100, download: 2048 }],
    ['not JSON', '{upload', { upload: 0, download: 0 }],
    ['negative, text and fractions', '{"upload":-5,"download":"9"}', { upload: 0, download: 0 }],
    ['beyond the largest', `{"upload":${MAX_LIMIT_KIB * 2},"download":10.7}`, { upload: MAX_LIMIT_KIB, download: 10 }],
  ])('reads %s', (_, stored, limits) => {
    const storage = memoryStorage(stored === undefined ? {} : { sync_speed_limits: stored });
    expect(readSpeedLimits(storage)).toEqual(limits);
    writeSpeedLimits(storage, limits);
    expect(readSpeedLimits(storage)).toEqual(limits);
  });
});
