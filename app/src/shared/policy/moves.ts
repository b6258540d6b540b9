// Move detection: a file that disappeared from one path of a folder and appeared at another
// within one refresh, with the same size and modification time, was moved (a renamed file, or
// a file of a renamed folder). A pair counts when it is alone in its folder with that size and
// time, or else alone with that size, time and name (files of a renamed folder keep their
// names). Where that still leaves two candidates nobody can tell which went where, and the
// files go as usual.

interface Stamped {
  name: string;
  size: number;
  modified: number;
  device_folder: string;
}

const lastPart = (path: string) => path.slice(path.lastIndexOf('/') + 1);
const byStamp = (entry: Stamped) => `${entry.device_folder}\u0000${entry.size}\u0000${entry.modified}`;
const byStampAndName = (entry: Stamped) => `${byStamp(entry)}\u0000${lastPart(entry.name)}`;

/** The entries under each key, in order. */
function groups<T extends Stamped>(entries: readonly T[], key: (entry: T) => string): Map<string, T[]> {
  const out = new Map<string, T[]>();
  for (const entry of entries) {
    const k = key(entry);
    const group = out.get(k);
    if (group) group.push(entry);
    else out.set(k, [entry]);
  }
  return out;
}

/** For each appeared file that was moved, the file it was before, by the appeared file. */
export function findMoves<T extends Stamped>(vanished: readonly T[], appeared: readonly T[]): Map<T, T> {
  const moves = new Map<T, T>();
  const gone = groups(vanished, byStamp);
  const goneByName = groups(vanished, byStampAndName);
  for (const [stamp, arrived] of groups(appeared, byStamp)) {
    const left = gone.get(stamp);
    if (!left) continue;
    if (arrived.length === 1 && left.length === 1) {
      moves.set(arrived[0], left[0]);
      continue;
    }
    for (const [key, named] of groups(arrived, byStampAndName)) {
      const from = goneByName.get(key);
      if (named.length === 1 && from?.length === 1) moves.set(named[0], from[0]);
    }
  }
  return moves;
}
