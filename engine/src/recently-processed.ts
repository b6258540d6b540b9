// The memory of recently transferred files: file keys "{folder}:{name}:{size}" (and deletion
// keys) that the auto-sync scanner must not send (back) for a while. Every addition schedules
// its own removal, and a removal forgets the key even when it was added again meanwhile.
//
// A key is kept until the scanner has asked about it at least once: a refresh that comes more
// than 30 s after a file landed (a long run of arrivals, a busy machine) would otherwise take
// the file for a new one and send it back. A key nobody asks about is forgotten after a while.
import { RECENTLY_PROCESSED_MS, UNASKED_RECENT_MS } from './protocol';
import type { Timers } from './seams';

export class RecentlyProcessed {
  private readonly keys = new Set<string>();
  /** Keys added and not asked about since. */
  private readonly unasked = new Set<string>();
  /** Unasked keys whose time ran out: they go RECENTLY_PROCESSED_MS after they are first asked about. */
  private readonly overdue = new Set<string>();

  constructor(private readonly timers: Timers) {}

  add(key: string): void {
    this.keys.add(key);
    this.unasked.add(key);
    this.overdue.delete(key);
    this.timers.setTimeout(() => this.expire(key), RECENTLY_PROCESSED_MS);
    this.timers.setTimeout(() => this.forget(key), UNASKED_RECENT_MS);
  }

  has(key: string): boolean {
    if (this.unasked.delete(key) && this.overdue.delete(key)) this.timers.setTimeout(() => this.forget(key), RECENTLY_PROCESSED_MS);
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
