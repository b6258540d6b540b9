import { describe, expect, it } from 'vitest';
import { formatRate, formatTimeLeft, TransferMeter } from './transfer-meter';

const MiB = 1024 * 1024;

/** At `at` ms: a report of [bytes, size] of the current file (ending it with "end"), then a reading. */
type Step = { at: number; report?: [number, number, 'end'?]; rate?: number; left?: number };

const cases: Array<[string, Step[]]> = [
  ['no rate before a second sample; then bytes over time', [
    { at: 0, report: [0, 10 * MiB], rate: undefined, left: undefined },
    { at: 1000, report: [MiB, 10 * MiB], rate: MiB, left: 9 },
    { at: 2000, report: [2 * MiB, 10 * MiB], rate: MiB, left: 8 },
  ]],
  ['a faster second moves the rate by a part of the change', [
    { at: 0, report: [0, 10 * MiB] },
    { at: 1000, report: [MiB, 10 * MiB], rate: MiB },
    { at: 2000, report: [3 * MiB, 10 * MiB], rate: 1.3 * MiB, left: (7 * MiB) / (1.3 * MiB) },
  ]],
  ['a reading soon after the last takes no sample', [
    { at: 0, report: [0, 10 * MiB] },
    { at: 1000, report: [MiB, 10 * MiB], rate: MiB },
    { at: 1200, report: [4 * MiB, 10 * MiB], rate: MiB, left: 6 },
    { at: 2000, report: [4 * MiB, 10 * MiB], rate: MiB + 0.3 * (3 * MiB - MiB) },
  ]],
  ['files that follow one another count as one run', [
    { at: 0, report: [0, 4096] },
    { at: 400, report: [4096, 4096, 'end'] },
    { at: 500, report: [0, 4096] },
    { at: 1000, report: [4096, 4096, 'end'], rate: 8192, left: undefined },
    { at: 1100, report: [2048, 4096], left: 2048 / 8192 },
  ]],
  ['a stalled transfer has no time left', [
    { at: 0, report: [0, MiB] },
    { at: 1000, report: [0, MiB], rate: 0, left: undefined },
  ]],
];

describe('the transfer meter', () => {
  it.each(cases)('%s', (_name, steps) => {
    const meter = new TransferMeter();
    for (const step of steps) {
      if (step.report) meter.report({ bytes: step.report[0], size: step.report[1] }, step.report[2] === 'end');
      const reading = meter.read(step.at);
      if ('rate' in step) expect(reading.rate === undefined ? undefined : Math.round(reading.rate)).toBe(step.rate === undefined ? undefined : Math.round(step.rate));
      if ('left' in step && step.left === undefined) expect(reading.secondsLeft).toBeUndefined();
      else if ('left' in step) expect(reading.secondsLeft).toBeCloseTo(step.left!, 6);
    }
  });

  it('tells the road of the current file, the data channel when the engine names none', () => {
    const meter = new TransferMeter();
    expect(meter.read(0).road).toBe('channel');
    meter.report({ bytes: 0, size: 10, road: 'direct' }, false);
    expect(meter.read(0).road).toBe('direct');
  });

  it.each([
    [0, 'en', '0 B/s'],
    [999, 'en', '999 B/s'],
    [1000, 'en', '1.0 KB/s'],
    [12.34 * MiB, 'en', '12.3 MB/s'],
    [330 * MiB, 'ar', '330 م.بايت/ث'],
  ] as const)('shows %d bytes a second in %s as %s', (rate, language, shown) => {
    expect(formatRate(rate, language)).toBe(shown);
  });

  it.each([[0.2, '0:01'], [59.5, '1:00'], [125, '2:05'], [3723, '1:02:03']])('shows %d seconds left as %s', (seconds, shown) => {
    expect(formatTimeLeft(seconds)).toBe(shown);
  });
});
