// What the host's folder watch reported changed, kept until the next refresh takes it into the
// index: the paths of each folder, those of them closed after writing (taken at once rather
// than after the settle time), and the folders that only a scan of the whole tree can judge.
import type { WatchedChanges } from '../host/watch-report';
import { normaliseFolder } from './files';

/** What changed in one folder since it was last taken. */
export interface FolderChange {
  paths: Set<string>;
  closed: Set<string>;
  all: boolean;
}

/** Past this many paths in one folder, a scan of the whole folder is cheaper. */
export const MAX_CHANGED_PATHS = 10_000;

export class FolderChanges {
  private pending = new Map<string, FolderChange>();
  private partial = new Set<string>();
  private heard = false;

  /** Whether the host watches the folders: until it says so, every refresh scans every folder whole. */
  watching(): boolean {
    return this.heard;
  }

  /** Whether the folder is watched only in part. */
  partlyWatched(folder: string): boolean {
    return this.partial.has(normaliseFolder(folder));
  }

  note(changes: WatchedChanges): void {
    this.heard = true;
    this.partial = new Set(changes.partial.map(normaliseFolder));
    for (const { folder, paths = [], closed = [], all = false } of changes.folders) {
      const change = this.changeOf(normaliseFolder(folder));
      if (all) this.wholeFolder(change);
      if (change.all) continue;
      for (const path of paths) change.paths.add(path);
      // Named again without being closed: it is being written again.
      for (const path of paths) if (!closed.includes(path)) change.closed.delete(path);
      for (const path of closed) change.closed.add(path);
      if (change.paths.size > MAX_CHANGED_PATHS) this.wholeFolder(change);
    }
  }

  /** Everything noted so far, by normalised folder; nothing is left noted. */
  take(): Map<string, FolderChange> {
    const taken = this.pending;
    this.pending = new Map();
    return taken;
  }

  /** Notes again what a refresh took but could not judge yet (a folder still landing, files still written). */
  restore(folder: string, change: FolderChange): void {
    const into = this.changeOf(normaliseFolder(folder));
    if (change.all) this.wholeFolder(into);
    if (into.all) return;
    // A path noted since keeps what was noted of it last.
    const fresh = new Set(into.paths);
    for (const path of change.paths) into.paths.add(path);
    for (const path of change.closed) if (!fresh.has(path)) into.closed.add(path);
  }

  private changeOf(folder: string): FolderChange {
    let change = this.pending.get(folder);
    if (!change) this.pending.set(folder, (change = { paths: new Set(), closed: new Set(), all: false }));
    return change;
  }

  private wholeFolder(change: FolderChange): void {
    change.all = true;
    change.paths.clear();
    change.closed.clear();
  }
}
