// The transfer history: the last 1,000 transfers, newest first, kept in the page's storage
// across restarts. An entry that does not read as one (an older or damaged record) is left
// out, and a store that does not parse counts as empty. Saving waits a moment, so that a run
// of files ending one after another writes the list once. No React here.
import type { TransferEnd, TransferEnding, TransferRoad } from '@engine';
import { AppStorageKey, writeText, type SettingsStorage } from '../../shared/storage';

export const HISTORY_LIMIT = 1000;
/** How long an added entry waits for others before the list is written. */
export const SAVE_DELAY_MS = 500;

const DIRECTIONS: readonly string[] = ['sent', 'received'] satisfies TransferEnd['direction'][];
const ENDINGS: readonly string[] = ['done', 'failed', 'refused', 'cancelled', 'interrupted'] satisfies TransferEnding[];
const ROADS: readonly string[] = ['channel', 'relay', 'direct'] satisfies TransferRoad[];

const isCount = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value) && value >= 0;
const isText = (value: unknown): value is string => typeof value === 'string';

/** The entry as stored, when it is one: every member of its kind, the optional ones absent or of their kind. */
export function entryOf(value: unknown): TransferEnd | undefined {
  if (typeof value !== 'object' || value === null) return undefined;
  const e = value as Record<string, unknown>;
  const valid = isText(e.deviceKey) && isText(e.partner) && isText(e.name) && DIRECTIONS.includes(e.direction as string)
    && ENDINGS.includes(e.ending as string) && ROADS.includes(e.road as string) && isCount(e.size) && isCount(e.startedAt)
    && isCount(e.endedAt) && (e.files === undefined || isCount(e.files)) && (e.folder === undefined || isText(e.folder));
  if (!valid) return undefined;
  const { deviceKey, partner, direction, name, files, size, road, startedAt, endedAt, ending, folder } = e as unknown as TransferEnd;
  return { deviceKey, partner, direction, name, ...(files !== undefined && { files }), size, road, startedAt, endedAt, ending, ...(folder !== undefined && { folder }) };
}

/** The stored history, newest first, at most HISTORY_LIMIT entries. */
export function readHistory(storage: SettingsStorage): TransferEnd[] {
  let stored: unknown;
  try {
    stored = JSON.parse(storage.getItem(AppStorageKey.transferHistory) ?? '[]');
  } catch {
    return [];
  }
  if (!Array.isArray(stored)) return [];
  const entries = stored.map(entryOf).filter((entry): entry is TransferEnd => entry !== undefined);
  return entries.sort((a, b) => b.endedAt - a.endedAt).slice(0, HISTORY_LIMIT);
}

/** The history with `entry` first, the oldest beyond the limit dropped. */
export const withEntry = (history: readonly TransferEnd[], entry: TransferEnd): TransferEnd[] => [entry, ...history].slice(0, HISTORY_LIMIT);

/** Bytes a second over the whole transfer, for one that arrived whole; undefined otherwise. */
export function averageRate(entry: TransferEnd): number | undefined {
  const seconds = (entry.endedAt - entry.startedAt) / 1000;
  return entry.ending === 'done' && seconds > 0 ? entry.size / seconds : undefined;
}

interface SaveTimers {
  setTimeout(run: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface HistoryStore {
  entries(): TransferEnd[];
  add(entry: TransferEnd): void;
  clear(): void;
  /** Writes a save that is waiting now. */
  flush(): void;
  /** Called after each change. */
  onChange(listener: () => void): () => void;
}

export function createHistoryStore(storage: SettingsStorage, timers: SaveTimers): HistoryStore {
  let history = readHistory(storage);
  let pending: unknown = null;
  const listeners = new Set<() => void>();
  const save = () => {
    pending = null;
    writeText(storage, AppStorageKey.transferHistory, JSON.stringify(history));
  };
  const changed = () => {
    for (const listener of [...listeners]) listener();
  };
  return {
    entries: () => history,
    add(entry) {
      history = withEntry(history, entry);
      if (pending === null) pending = timers.setTimeout(save, SAVE_DELAY_MS);
      changed();
    },
    clear() {
      if (pending !== null) timers.clearTimeout(pending);
      history = [];
      save();
      changed();
    },
    flush() {
      if (pending === null) return;
      timers.clearTimeout(pending);
      save();
    },
    onChange(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
  };
}
