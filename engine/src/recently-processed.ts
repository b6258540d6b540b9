// The memory of recently transferred files: file keys "{folder}:{name}:{size}" that the
// auto-sync scanner must not send (back) for a while. Every addition schedules its own
// removal, and a removal forgets the key even when it was added again meanwhile.
import { RECENTLY_PROCESSED_MS } from './protocol';
import type { Timers } from './seams';

export function fileKey(folder: string, name: string, size: number): string {
  return `${folder}:${name}:${size}`;
}

/** A folder as the device folders are compared: trimmed, "/" for "\\", without letter case. */
export function normaliseFolder(folder: string): string {
  return folder.replace(/\\/g, '/').trim().toLowerCase();
}

/**
 * The key under which a deletion already carried out on a partner's word (or already announced)
 * is remembered, so that the scanner does not announce it again. It never equals a file key,
 * whose last part is a number.
 */
export function deletionKey(folder: string, name: string): string {
  return `${normaliseFolder(folder)}:${name}:deleted`;
}

/** The last part of a path, either separator counting. */
export function baseName(path: string): string {
  return path.replace(/\\/g, '/').split('/').pop() ?? path;
}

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
