// The rate and the time left of a device's transfers, as the device card shows them under the
// progress bar: the bytes moved are sampled about once a second and the rate smoothed, so that
// the figures neither jump with every piece nor lag far behind a change of speed. Files that
// follow one another (a folder of small files) count as one run: the rate goes on across them.
import type { TransferDetail, TransferRoad } from '@engine';

export { formatRate } from '../../shared/units';

/** Weight of the newest second in the smoothed rate. */
export const RATE_SMOOTHING = 0.3;
/** A shorter interval than this gives no new sample: its rate would be mostly noise. */
export const MIN_SAMPLE_MS = 500;

export interface MeterReading {
  /** Bytes a second, once a sample has been taken. */
  rate?: number;
  /** Seconds until the current file is in place, while the rate is known and above zero. */
  secondsLeft?: number;
  road: TransferRoad;
}

export class TransferMeter {
  /** Bytes of the files of this run that have ended. */
  private ended = 0;
  private bytes = 0;
  private size = 0;
  private road: TransferRoad = 'channel';
  private sampled?: { at: number; total: number };
  private rate?: number;

  /** A progress report of the device's current file; `end` when it has ended. */
  report(detail: TransferDetail | undefined, end: boolean): void {
    if (!detail) return;
    this.bytes = Math.min(detail.bytes, detail.size);
    this.size = detail.size;
    this.road = detail.road ?? 'channel';
    if (end) {
      this.ended += this.bytes;
      this.bytes = 0;
      this.size = 0;
    }
  }

  /** Takes a sample at `now` (ms) and tells the smoothed figures. */
  read(now: number): MeterReading {
    const total = this.ended + this.bytes;
    if (!this.sampled) this.sampled = { at: now, total };
    else if (now - this.sampled.at >= MIN_SAMPLE_MS) {
      const latest = ((total - this.sampled.total) * 1000) / (now - this.sampled.at);
      this.rate = this.rate === undefined ? latest : this.rate + RATE_SMOOTHING * (latest - this.rate);
      this.sampled = { at: now, total };
    }
    const left = this.size - this.bytes;
    const secondsLeft = this.rate !== undefined && this.rate > 0 && this.size > 0 ? left / this.rate : undefined;
    return { rate: this.rate, secondsLeft, road: this.road };
  }
}

/** "0:42", "12:05", "1:02:03": whole seconds, rounded up so that it never shows 0:00 too soon. */
export function formatTimeLeft(seconds: number): string {
  const whole = Math.ceil(seconds);
  const h = Math.floor(whole / 3600);
  const m = Math.floor((whole % 3600) / 60);
  const s = String(whole % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`;
}
