// The files this side began to send to a partner and the partner has not confirmed yet, kept
// in storage so that they are offered again when the partner is back, also after a restart of
// either program. A file leaves the list when the partner confirms or refuses it, when it is
// gone from the disk, when a person cancels it, or when the partner is no longer paired. A
// file a person paused stays in the list, held: it is not offered again until Resume.
import type { IndexEntry } from '../host/commands';
import { StorageKey } from '../protocol';
import type { KeyValueStorage } from '../seams';

export interface UnfinishedSend {
  /** Where the file is read from. */
  path: string;
  /** Its relative path at the partner. */
  name: string;
  size: number;
  targetFolder?: string;
  /** A person paused it: it waits for Resume. */
  held?: boolean;
  /** Held: the transfer it was paused in (the partner's partial is named by it), and how far its bytes went. */
  transferId?: string;
  bytes?: number;
  /** Its entry in this side's folder index, sent with it again. */
  entry?: IndexEntry;
}

type Lists = Record<string, UnfinishedSend[]>;

const isSend = (value: unknown): value is UnfinishedSend => {
  const send = value as UnfinishedSend | null;
  return typeof send === 'object' && send !== null && typeof send.path === 'string' && typeof send.name === 'string'
    && typeof send.size === 'number' && (send.targetFolder === undefined || typeof send.targetFolder === 'string')
    && (send.held === undefined || typeof send.held === 'boolean') && (send.transferId === undefined || typeof send.transferId === 'string')
    && (send.bytes === undefined || typeof send.bytes === 'number')
    && (send.entry === undefined || (typeof send.entry === 'object' && send.entry !== null));
};

function load(storage: KeyValueStorage): Lists {
  try {
    const parsed = JSON.parse(storage.getItem(StorageKey.unfinishedSends) ?? '{}') as unknown;
    if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) return {};
    const lists: Lists = {};
    for (const [key, list] of Object.entries(parsed)) if (Array.isArray(list)) lists[key] = list.filter(isSend);
    return lists;
  } catch {
    return {};
  }
}

function save(storage: KeyValueStorage, lists: Lists): void {
  for (const key of Object.keys(lists)) if (lists[key].length === 0) delete lists[key];
  try {
    storage.setItem(StorageKey.unfinishedSends, JSON.stringify(lists));
  } catch (error) {
    console.error('Could not store the files to send again', error);
  }
}

export const unfinishedSends = (storage: KeyValueStorage, deviceKey: string): UnfinishedSend[] => load(storage)[deviceKey] ?? [];

const sendName = (name: string, targetFolder: string | undefined) => `${targetFolder === undefined ? '\u0001' : targetFolder}\u0000${name}`;
/** The names of each partner's list as last read, with the text they were read from. */
let names: { storage: KeyValueStorage; text: string | null; byPartner: Map<string, Set<string>> } | undefined;

/**
 * Whether the partner's list holds a file of that name for that folder. Asked for each file a
 * partner lacks, thousands of times a pass: the list is read again only when it changed.
 */
export function isUnfinished(storage: KeyValueStorage, deviceKey: string, name: string, targetFolder: string | undefined): boolean {
  const text = storage.getItem(StorageKey.unfinishedSends);
  if (names?.storage !== storage || names.text !== text) {
    const byPartner = new Map<string, Set<string>>();
    for (const [key, list] of Object.entries(load(storage))) byPartner.set(key, new Set(list.map((send) => sendName(send.name, send.targetFolder))));
    names = { storage, text, byPartner };
  }
  return names.byPartner.get(deviceKey)?.has(sendName(name, targetFolder)) ?? false;
}

/** Adds the file to the partner's list, in place of an earlier entry of the same path. */
export function rememberUnfinished(storage: KeyValueStorage, deviceKey: string, send: UnfinishedSend): void {
  const lists = load(storage);
  lists[deviceKey] = [...(lists[deviceKey] ?? []).filter((entry) => entry.path !== send.path), send];
  save(storage, lists);
}

/** Holds the partner's file at `path` (`hold` with the transfer it stopped in), or lets it go on (without). */
export function holdUnfinished(storage: KeyValueStorage, deviceKey: string, path: string, hold?: { transferId: string; bytes: number }): boolean {
  const lists = load(storage);
  const entry = lists[deviceKey]?.find((send) => send.path === path);
  if (!entry) return false;
  delete entry.held;
  delete entry.transferId;
  delete entry.bytes;
  if (hold) Object.assign(entry, { held: true, ...hold });
  save(storage, lists);
  return true;
}

export function forgetUnfinished(storage: KeyValueStorage, deviceKey: string, path: string): void {
  const lists = load(storage);
  if (!lists[deviceKey]?.some((entry) => entry.path === path)) return;
  lists[deviceKey] = lists[deviceKey].filter((entry) => entry.path !== path);
  save(storage, lists);
}

/** Drops the lists of partners for whom `paired` says no. */
export function forgetUnpaired(storage: KeyValueStorage, paired: (deviceKey: string) => boolean): void {
  const lists = load(storage);
  const kept = Object.fromEntries(Object.entries(lists).filter(([key]) => paired(key)));
  if (Object.keys(kept).length !== Object.keys(lists).length) save(storage, kept);
}
