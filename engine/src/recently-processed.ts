// The memory of recently transferred files: file keys "{folder}:{name}:{size}" (and deletion
// keys) that the auto-sync scanner must not send (back) for a while. Every addition schedules
// its own removal, and a removal forgets the key even when it was added again meanwhile.
import { RECENTLY_PROCESSED_MS } from './protocol';
import type { Timers } from './seams';

export class RecentlyProcessed {
  private readonly keys = new Set<string>();

  constructor(private readonly timers: Timers) {}

  add(key: string): void {
    this.keys.add(key);
    this.timers.setTimeout(() => this.keys.delete(key), RECENTLY_PROCESSED_MS);
  }

  has(key: string): boolean {
    return this.keys.has(key);
  }
}
