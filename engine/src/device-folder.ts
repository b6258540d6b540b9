// Where a partner's files live on this computer: a folder under the sync root named after the
// partner, or the absolute folder the local user chose for it.
import { customPathOf } from './device-settings';
import { LogText, RESERVED_FOLDERS } from './protocol';
import type { KeyValueStorage } from './seams';
import { utf8Length } from './utf8';

/** The longest name the file system takes, in UTF-8 bytes. */
export const MAX_FOLDER_NAME_BYTES = 255;

/** Folder names under the sync root that the program itself uses, compared without letter case. */
const RESERVED_NAMES = RESERVED_FOLDERS.map((name) => name.toLowerCase());

/**
 * Every UTF-16 code unit that is not an ASCII letter or digit, "_" or in the Arabic block
 * (U+0600 to U+06FF) becomes "-"; a character outside the BMP thus gives two hyphens.
 */
export function defaultFolderName(name: string): string {
  return name.replace(/[^A-Za-z0-9_\u0600-\u06FF]/g, '-');
}

/** Eight hex digits of the 32-bit FNV-1a hash of the text's code units. */
function shortHash(text: string): string {
  let hash = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) hash = Math.imul(hash ^ text.charCodeAt(i), 0x01000193) >>> 0;
  return hash.toString(16).padStart(8, '0');
}

/**
 * `base` followed by `tail`, fitted into a folder name: when too long, `base` is cut (never
 * inside a character) and a hash of the whole of it keeps two long names that share their
 * start apart.
 */
export function fitFolderName(base: string, tail = ''): string {
  if (utf8Length(base) + utf8Length(tail) <= MAX_FOLDER_NAME_BYTES) return base + tail;
  const mark = `-${shortHash(base)}`;
  let room = MAX_FOLDER_NAME_BYTES - utf8Length(mark) - utf8Length(tail);
  let cut = 0;
  while (cut < base.length && room - utf8Length(base[cut]) >= 0) room -= utf8Length(base[cut++]);
  return base.slice(0, cut) + mark + tail;
}

/**
 * The default folder of every partner, in registry order: its name by the character rule,
 * fitted to a folder name. A name the program uses itself (SharedGroup, Updates, .temp,
 * .versions), or one an earlier partner already has, gets "{name} ({device key})" instead, so
 * that no two partners, and no partner and the program, share a folder.
 */
export function partnerFolderNames(pairedDevices: ReadonlyMap<string, string>): Map<string, string> {
  const used = new Set(RESERVED_NAMES);
  const folders = new Map<string, string>();
  for (const [deviceKey, name] of pairedDevices) {
    const base = defaultFolderName(name || deviceKey);
    let folder = fitFolderName(base);
    if (used.has(folder.toLowerCase())) folder = fitFolderName(base, ` (${defaultFolderName(deviceKey)})`);
    used.add(folder.toLowerCase());
    folders.set(deviceKey, folder);
  }
  return folders;
}

/** The default folder of one partner (as if added last when it is not in the registry). */
export function partnerFolderName(pairedDevices: ReadonlyMap<string, string>, deviceKey: string): string {
  const folders = partnerFolderNames(pairedDevices.has(deviceKey) ? pairedDevices : new Map([...pairedDevices, [deviceKey, '']]));
  return folders.get(deviceKey)!;
}

/** Where the engine keeps a partner's files: its custom folder, else its default folder. */
export function deviceFolderOrPath(storage: KeyValueStorage, deviceKey: string, pairedDevices: ReadonlyMap<string, string>): string {
  try {
    const customPath = customPathOf(storage, deviceKey);
    if (customPath) return customPath;
  } catch (error) {
    console.error(LogText.customPathError, error);
  }
  return partnerFolderName(pairedDevices, deviceKey);
}
