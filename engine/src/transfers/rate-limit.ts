// The speed limit: how many bytes a second this computer sends and takes, set by the person
// (KiB/s, off by default) and kept in storage. On the data channel the sender paces its frames
// through token buckets: one for everything this computer sends, and one per partner for the
// download limit that partner announced (a receiver cannot slow the sender down on its own).
// On the direct link the hosts pace themselves: the sender its writes, the receiver its reads.
import { limitsFrame } from './channel-messages';
import type { KeyValueStorage, Timers } from '../seams';
import type { TransferType } from './progress';

/** Where the limits are kept: {"upload": KiB/s, "download": KiB/s}, 0 for none. */
export const SPEED_LIMITS_KEY = 'sync_speed_limits';
/** The largest limit the setting takes, in KiB/s (about 4 GiB/s): beyond it, no limit is the same. */
export const MAX_LIMIT_KIB = 4 * 1024 * 1024;
/** A bucket holds this many seconds of its rate: the most that may go at once after a pause. */
export const BURST_SECONDS = 0.25;
/** A wait for the bucket is cut into slices this long, so that a changed rate is taken up soon. */
export const PACE_SLICE_MS = 200;

/** The person's limits in KiB/s; 0 is no limit. */
export interface SpeedLimits {
  upload: number;
  download: number;
}

export const NO_LIMITS: SpeedLimits = { upload: 0, download: 0 };

/** A limit as the setting keeps it: a whole number of KiB/s from 0 (none) to MAX_LIMIT_KIB; anything else is none. */
export function limitKib(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? Math.min(Math.floor(value), MAX_LIMIT_KIB) : 0;
}

export function readSpeedLimits(storage: KeyValueStorage): SpeedLimits {
  try {
    const stored = JSON.parse(storage.getItem(SPEED_LIMITS_KEY) ?? 'null') as Partial<SpeedLimits> | null;
    return { upload: limitKib(stored?.upload), download: limitKib(stored?.download) };
  } catch {
    return { ...NO_LIMITS };
  }
}

export function writeSpeedLimits(storage: KeyValueStorage, limits: SpeedLimits): void {
  try {
    storage.setItem(SPEED_LIMITS_KEY, JSON.stringify({ upload: limitKib(limits.upload), download: limitKib(limits.download) }));
  } catch (error) {
    console.error(`Error writing ${SPEED_LIMITS_KEY}`, error);
  }
}

const bytesOf = (kib: number): number => kib * 1024;

/**
 * A token bucket that may run into debt: a piece goes as soon as the bucket is not in debt, and
 * takes its bytes even when that leaves it below zero; the next piece waits until the debt is
 * paid at the rate. So the pieces may be of any size and the average still holds. Rate 0 is
 * no limit.
 */
export class TokenBucket {
  private rate = 0;
  private tokens = 0;
  private at: number;

  constructor(private readonly now: () => number, bytesPerSecond = 0) {
    this.at = now();
    this.setRate(bytesPerSecond);
  }

  get bytesPerSecond(): number {
    return this.rate;
  }

  /** A new rate, from now on; a debt is paid at the new rate. A bucket that was off starts full. */
  setRate(bytesPerSecond: number): void {
    this.refill();
    const wasOff = this.rate === 0;
    this.rate = Math.max(0, bytesPerSecond);
    this.tokens = wasOff ? this.capacity() : Math.min(this.tokens, this.capacity());
  }

  /** Milliseconds until a piece may go: 0 now. */
  delay(): number {
    if (this.rate === 0) return 0;
    this.refill();
    return this.tokens >= 0 ? 0 : Math.ceil((-this.tokens * 1000) / this.rate);
  }

  /** A piece of `bytes` went. */
  take(bytes: number): void {
    if (this.rate === 0) return;
    this.refill();
    this.tokens -= bytes;
  }

  private capacity(): number {
    return this.rate * BURST_SECONDS;
  }

  private refill(): void {
    const now = this.now();
    if (this.rate > 0) this.tokens = Math.min(this.capacity(), this.tokens + ((now - this.at) * this.rate) / 1000);
    this.at = now;
  }
}

/** Waits until every bucket lets a piece go (looking again every slice, as rates may change), then takes it from each. */
export async function pace(buckets: TokenBucket[], bytes: number, timers: Pick<Timers, 'setTimeout'>): Promise<void> {
  for (;;) {
    const wait = Math.max(0, ...buckets.map((bucket) => bucket.delay()));
    if (wait === 0) break;
    await new Promise<void>((resolve) => timers.setTimeout(resolve, Math.min(wait, PACE_SLICE_MS)));
  }
  for (const bucket of buckets) bucket.take(bytes);
}

/** The download limit a partner announced, when its frame names one: bytes a second, 0 for none. */
export function announcedDownload(message: Record<string, unknown>): number | undefined {
  const { download } = message;
  return typeof download === 'number' && Number.isFinite(download) && download >= 0 ? Math.min(download, bytesOf(MAX_LIMIT_KIB)) : undefined;
}

/** The host's side of the limits: the direct link's rates in bytes a second (0 for none). */
export interface LinkRates {
  setRates(upload: number, download: number): Promise<unknown>;
}

/**
 * The limits as the transfers use them: this computer's own, the partners' announced download
 * limits, and the buckets that pace the data channel.
 */
export class SpeedLimiter {
  private limits: SpeedLimits = { ...NO_LIMITS };
  private readonly upload: TokenBucket;
  /** The download limit each partner announced, as a bucket for what this side sends it. */
  private readonly partners = new Map<string, TokenBucket>();

  constructor(private readonly timers: Timers, limits: SpeedLimits = NO_LIMITS, private readonly link?: LinkRates) {
    this.upload = new TokenBucket(() => timers.now());
    this.set(limits);
  }

  get current(): SpeedLimits {
    return { ...this.limits };
  }

  /** New limits: they apply to the transfers in flight as well. */
  set(limits: SpeedLimits): void {
    this.limits = { upload: limitKib(limits.upload), download: limitKib(limits.download) };
    this.upload.setRate(bytesOf(this.limits.upload));
    this.link?.setRates(bytesOf(this.limits.upload), bytesOf(this.limits.download)).catch((error) => console.error('The direct link did not take the speed limit', error));
  }

  /** What this side announces to its partners: its download limit in bytes a second. */
  announcement(): string {
    return limitsFrame(bytesOf(this.limits.download));
  }

  /** A partner announced its download limit. */
  announced(deviceKey: string, message: Record<string, unknown>): void {
    const download = announcedDownload(message);
    if (download === undefined) return;
    const bucket = this.partners.get(deviceKey);
    if (bucket) bucket.setRate(download);
    else if (download > 0) this.partners.set(deviceKey, new TokenBucket(() => this.timers.now(), download));
  }

  /** The partner's connection is gone: its next channel announces its limit anew. */
  forget(deviceKey: string): void {
    this.partners.delete(deviceKey);
  }

  /** Waits until `bytes` may go to the partner over the data channel. */
  pace(deviceKey: string, bytes: number): Promise<void> {
    const partner = this.partners.get(deviceKey);
    return pace(partner ? [this.upload, partner] : [this.upload], bytes, this.timers);
  }

  /**
   * The rate a transfer with the partner is held to, in bytes a second (0: none): sending, the
   * smaller of this side's upload limit and the partner's download limit (on the direct link
   * the partner's host holds to its own by reading no faster); receiving, this side's download limit.
   */
  limitFor(deviceKey: string, type: TransferType): number {
    if (type === 'receiving') return bytesOf(this.limits.download);
    if (type !== 'sending') return 0;
    const set = [bytesOf(this.limits.upload), this.partners.get(deviceKey)?.bytesPerSecond ?? 0].filter((rate) => rate > 0);
    return set.length === 0 ? 0 : Math.min(...set);
  }
}
