// The clipboard history: the newest item first, at most 50, stored as a whole after every change.
import { recordOf, type DeviceSettingsMap, type Language } from '@engine';
import { AppStorageKey, writeText, type SettingsStorage } from '../../shared/storage';
import { texts } from '../../shared/texts';

export interface ClipboardItem {
  id: string;
  /** The text as read or received, untrimmed. */
  text: string;
  /** Creation time, milliseconds since the epoch. */
  timestamp: number;
  /** Who the text came from: a partner's registered name (or key), or this computer's label. */
  fromDevice: string;
}

export const HISTORY_LIMIT = 50;

const isItem = (value: unknown): value is ClipboardItem => {
  if (typeof value !== 'object' || value === null) return false;
  const { id, text, timestamp, fromDevice } = value as Record<string, unknown>;
  return typeof id === 'string' && typeof text === 'string' && typeof fromDevice === 'string'
    && typeof timestamp === 'number' && Number.isFinite(timestamp);
};

/**
 * The history as stored, checked: entries that are not well-formed items are dropped (one of
 * them would otherwise break the Clipboard tab at every start), and at most 50 are kept.
 */
export function validHistory(stored: unknown): ClipboardItem[] {
  if (!Array.isArray(stored)) return [];
  return stored.filter(isItem).slice(0, HISTORY_LIMIT)
    .map(({ id, text, timestamp, fromDevice }) => ({ id, text, timestamp, fromDevice }));
}

/** Nine base-36 digits of a random fraction, as history items are named. */
export function newItemId(random: () => number = Math.random): string {
  return random().toString(36).substring(2, 11);
}

export function makeItem(text: string, fromDevice: string, now: number, random: () => number = Math.random): ClipboardItem {
  return { id: newItemId(random), text, timestamp: now, fromDevice };
}

/** The new item in front; whatever lies beyond the 50th is dropped. */
export function addItem(history: readonly ClipboardItem[], item: ClipboardItem): ClipboardItem[] {
  return [item, ...history].slice(0, HISTORY_LIMIT);
}

export function removeItem(history: readonly ClipboardItem[], id: string): ClipboardItem[] {
  return history.filter((item) => item.id !== id);
}

export function storeHistory(storage: SettingsStorage, history: readonly ClipboardItem[]): void {
  writeText(storage, AppStorageKey.clipboardHistory, JSON.stringify(history));
}

/** Empties the stored log: the key itself goes. */
export function clearStoredHistory(storage: Pick<Storage, 'removeItem'>): void {
  try {
    storage.removeItem(AppStorageKey.clipboardHistory);
  } catch (error) {
    console.error(`Error removing ${AppStorageKey.clipboardHistory}`, error);
  }
}

/** This computer's name in the history, in the language in force. */
export function localLabel(language: Language): string {
  return texts[language].myLocalDevice;
}

/** A device in the clipboard lists: its responsible person, else its nickname, else its name. */
export function deviceLabel(settings: DeviceSettingsMap, deviceKey: string, name: string): string {
  const record = recordOf(settings, deviceKey);
  const person = typeof record.responsiblePerson === 'string' ? record.responsiblePerson : '';
  const nickname = typeof record.customName === 'string' ? record.customName : '';
  return person || nickname || name;
}
