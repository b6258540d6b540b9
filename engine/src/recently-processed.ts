// The memory of recently transferred files: file keys "{folder}:{name}:{size}" (and deletion
// keys) that the auto-sync scanner must not send (back) for a while. Every addition schedules
// its own removal, and a removal forgets the key even when it was added again meanwhile.
//
// A key is kept until the scanner has asked about it at least once: a refresh that comes more
// than 30 s after a file landed (a long run of arrivals, a busy machine) would otherwise take
// the file for a new one and send it back. A key nobody asks about is forgotten after a while.
import { RECENTLY_PROCESSED_MS, UNASKED_RECENT_MS } from './protocol';
import type { Timers } from './seams';

/**
 * Steps due after one fixed delay, in the order they were queued, run by one timer at a time:
 * a tree of 20,000 files sent would otherwise hold 40,000 timers of the page for ten minutes.
 */
class DelayQueue {
  private readonly due: { at: number; run: () => void }[] = [];
  private head = 0;
  private armed = false;

  constructor(private readonly timers: Timers, private readonly delayMs: number) {}

  push(run: () => void): void {
    this.due.push({ at: this.timers.now() + this.delayMs, run });
    this.arm();
  }

  private arm(): void {
    if (this.armed || this.head === this.due.length) return;
    this.armed = true;
    this.timers.setTimeout(() => this.fire(), Math.max(0, this.due[this.head].at - this.timers.now()));
  }

  private fire(): void {
    this.armed = false;
    const now = this.timers.now();
    while (this.head < this.due.length && this.due[this.head].at <= now) this.due[this.head++].run();
    // Let go of what ran, now and then rather than at every step.
    if (this.head > 1024 && this.head * 2 > this.due.length) {
      this.due.splice(0, this.head);
      this.head = 0;
    }
    this.arm();
  }
}

export class RecentlyProcessed {
  private readonly keys = new Set<string>();
  /** Keys added and not asked about since. */
  private readonly unasked = new Set<string>();
  /** Unasked keys whose time ran out: they go RECENTLY_PROCESSED_MS after they are first asked about. */
  private readonly overdue = new Set<string>();
  private readonly soon: DelayQueue;
  private readonly late: DelayQueue;

  constructor(timers: Timers) {
    this.soon = new DelayQueue(timers, RECENTLY_PROCESSED_MS);
    this.late = new DelayQueue(timers, UNASKED_RECENT_MS);
  }

  add(key: string): void {
    this.keys.add(key);
    this.unasked.add(key);
    this.overdue.delete(key);
    this.soon.push(() => this.expire(key));
    this.late.push(() => this.forget(key));
  }

  has(key: string): boolean {
    if (this.unasked.delete(key) && this.overdue.delete(key)) this.soon.push(() => this.forget(key));
    return this.keys.has(key);
  }

  private expire(key: string): void {
    if (this.unasked.has(key)) this.overdue.add(key);
    else this.forget(key);
  }

  private forget(key: string): void {
    this.keys.delete(key);
    this.unasked.delete(key);
    this.overdue.delete(key);
  }
}
