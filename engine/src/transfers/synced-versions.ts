// The size and time of each file as this computer last exchanged it with a partner (received
// from it, or sent to it), by folder and name. An arriving file whose local namesake still
// looks exactly like that replaces it: the partner edited the file that both sides held. A
// namesake that differs was changed here too, and then both are kept. Stored under one key, so
// that it holds across restarts; the folder scanner keeps it, the receiver reads it.
import type { FileStamp } from '../host/commands';
import { StorageKey } from '../protocol';
import { normaliseFolder } from './files';
import type { KeyValueStorage } from '../seams';

/** Folder (normalised) → file name → [size, modified]; stored as nested JSON objects. */
type Records = Map<string, Map<string, [number, number]>>;

const isStamp = (value: unknown): value is [number, number] =>
  Array.isArray(value) && value.length === 2 && value.every((n) => typeof n === 'number' && Number.isFinite(n) && n >= 0);

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === 'object' && value !== null && !Array.isArray(value);

function parse(text: string): Records {
  const records: Records = new Map();
  try {
    const value: unknown = JSON.parse(text);
    if (!isObject(value)) return records;
    for (const [folder, files] of Object.entries(value)) {
      if (!isObject(files)) continue;
      records.set(folder, new Map(Object.entries(files).filter((entry): entry is [string, [number, number]] => isStamp(entry[1]))));
    }
  } catch {
    // Unreadable records count as none: an arriving file then keeps a numbered name.
  }
  return records;
}

/**
 * The stored records, parsed once for each stored text: every arriving file looks its name up,
 * and parsing the records of thousands of files anew for each of them cost more than the file.
 * Only to read: whoever changes records works on a copy.
 */
let lastParsed: { text: string; records: Records } | undefined;
function stored(storage: KeyValueStorage): Records {
  const text = storage.getItem(StorageKey.syncedVersions) || '{}';
  if (lastParsed?.text !== text) lastParsed = { text, records: parse(text) };
  return lastParsed.records;
}

/** How the file was when last exchanged, or undefined when it never was (or the record is unreadable). */
export function syncedVersionOf(storage: KeyValueStorage, folder: string, name: string): FileStamp | undefined {
  const stamp = stored(storage).get(normaliseFolder(folder))?.get(name);
  return stamp ? { size: stamp[0], modified: stamp[1] } : undefined;
}

/** Forgets the record of one file: it has just been replaced by what arrived. */
export function forgetSyncedVersion(storage: KeyValueStorage, folder: string, name: string): void {
  if (!stored(storage).get(normaliseFolder(folder))?.has(name)) return;
  const versions = new SyncedVersions(storage);
  versions.forget(folder, name);
  versions.save();
}

/** The records as the scanner changes them: read once, written back only when something changed. */
export class SyncedVersions {
  private readonly records: Records;
  private changed = false;

  constructor(private readonly storage: KeyValueStorage) {
    this.records = new Map([...stored(storage)].map(([folder, files]) => [folder, new Map(files)]));
  }

  get(folder: string, name: string): FileStamp | undefined {
    const stamp = this.records.get(normaliseFolder(folder))?.get(name);
    return stamp ? { size: stamp[0], modified: stamp[1] } : undefined;
  }

  record(folder: string, name: string, stamp: FileStamp): void {
    const key = normaliseFolder(folder);
    let files = this.records.get(key);
    if (!files) this.records.set(key, (files = new Map()));
    const old = files.get(name);
    if (old && old[0] === stamp.size && old[1] === stamp.modified) return;
    files.set(name, [stamp.size, stamp.modified]);
    this.changed = true;
  }

  forget(folder: string, name: string): void {
    if (this.records.get(normaliseFolder(folder))?.delete(name)) this.changed = true;
  }

  /** Drops the records of files that are gone from folders that were listed. */
  keepListed(listed: Iterable<{ device_folder: string; name: string }>): void {
    const present = new Map<string, Set<string>>();
    for (const { device_folder: folder, name } of listed) {
      const key = normaliseFolder(folder);
      if (!present.has(key)) present.set(key, new Set());
      present.get(key)!.add(name);
    }
    for (const [folder, files] of this.records) {
      const names = present.get(folder);
      if (!names) continue;
      for (const name of [...files.keys()]) if (!names.has(name) && files.delete(name)) this.changed = true;
    }
  }

  /** Writes the records when they changed; a storage that refuses keeps them for this run only. */
  save(): void {
    if (!this.changed) return;
    this.changed = false;
    const stored = Object.fromEntries([...this.records].filter(([, files]) => files.size > 0).map(([folder, files]) => [folder, Object.fromEntries(files)]));
    try {
      this.storage.setItem(StorageKey.syncedVersions, JSON.stringify(stored));
    } catch (error) {
      console.error(`Error writing ${StorageKey.syncedVersions}`, error);
    }
  }
}
