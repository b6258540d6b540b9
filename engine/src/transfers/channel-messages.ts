// The text frames of a partner's data channel, written with their members in wire order, and
// the checks every name from a partner passes before it reaches a host command. A transfer's
// identifier travels as the member "tempId".
import { baseName, inSubfolder } from './files';
import type { IndexEntry } from '../host/commands';
import { ChannelMessageType, IGNORE_FILE, SHARED_GROUP_FOLDER, TRANSFER_ID_LENGTH } from '../protocol';

/**
 * A file's members in a frame: its `name`, which every partner reads, and for a file in
 * subfolders the last part of its path as `name` and the whole relative path as `path`.
 */
const fileMembers = (path: string) => (inSubfolder(path) ? { name: baseName(path), path } : { name: path });

/**
 * The relative path a file or deletion frame from a partner names, when this side accepts it:
 * its `path` when it carries one, else its `name`, which is then one plain name as always.
 */
export function acceptedPathOf(message: Record<string, unknown>): string | undefined {
  if (message.path === undefined) return isAcceptedName(message.name) && isAcceptedPath(message.name) ? message.name : undefined;
  return isAcceptedPath(message.path) ? message.path : undefined;
}

export interface MetaMessage {
  transferId: string;
  /** The file's relative path in the folder: its name for a file at the top. */
  name: string;
  size: number;
  mime: string;
  targetFolder?: string;
  /** The sender's host can take the direct road. */
  direct?: boolean;
  /** The file's last-write time (whole seconds), with `resume`: the sender can go on from the receiver's offset. */
  modified?: number;
  resume?: boolean;
  /** The file's entry in the sender's folder index: its version, for a partner that keeps one. */
  entry?: IndexEntry;
}

export const metaFrame = ({ transferId, name, size, mime, targetFolder, direct, modified, resume, entry }: MetaMessage): string =>
  JSON.stringify({
    type: ChannelMessageType.meta, tempId: transferId, ...fileMembers(name), size, mime,
    ...(targetFolder !== undefined && { targetFolder }),
    ...(direct && { direct: 1 }),
    ...(modified !== undefined && { modified }),
    ...(resume && { resume: 1 }),
    ...(entry && { entry }),
  });

/** The receiver's answer to a "meta" with `resume`: the bytes of the file it holds and verified. */
export const resumeFrame = (transferId: string, offset: number): string =>
  JSON.stringify({ type: ChannelMessageType.resume, tempId: transferId, offset });

/** `sha256`: of the bytes sent, when the sender could hash them. */
export const doneFrame = (transferId: string, sha256?: string): string =>
  JSON.stringify(sha256 === undefined ? { type: ChannelMessageType.done, tempId: transferId } : { type: ChannelMessageType.done, tempId: transferId, sha256 });

/**
 * The receiver's answer to a "meta" with `direct` or to a "bundle": its listener, or without one
 * a refusal of the road. `bundles`: to a bundle, how many bundles it takes at once.
 */
export const directFrame = (transferId: string, invitation?: { port: number; fingerprint: string; token: string }, bundles?: number): string =>
  JSON.stringify(invitation
    ? { type: ChannelMessageType.direct, tempId: transferId, ...invitation, ...(bundles !== undefined && { bundles }) }
    : { type: ChannelMessageType.direct, tempId: transferId });

/** A person paused (`pause`) or cancelled (`cancel`) the transfer `transferId`. */
export const stopFrame = (type: typeof ChannelMessageType.pause | typeof ChannelMessageType.cancel, transferId: string): string =>
  JSON.stringify({ type, tempId: transferId });

/** A receiver's Resume of a transfer its sender paused: a "resume" frame without an offset. */
export const goOnFrame = (transferId: string): string => JSON.stringify({ type: ChannelMessageType.resume, tempId: transferId });

export const abortFrame = (transferId: string): string => JSON.stringify({ type: ChannelMessageType.abort, tempId: transferId });

/** `missing`: for a bundle, the positions of the files the receiver did not store. */
export const receivedFrame = (transferId: string, missing?: number[]): string =>
  JSON.stringify(missing === undefined ? { type: ChannelMessageType.received, tempId: transferId } : { type: ChannelMessageType.received, tempId: transferId, missing });

/** One file of a bundle as offered. */
export interface BundleFile {
  /** Its relative path in the folder. */
  name: string;
  size: number;
  entry?: IndexEntry;
}

export const bundleFrame = (transferId: string, files: readonly BundleFile[]): string =>
  JSON.stringify({
    type: ChannelMessageType.bundle, tempId: transferId,
    files: files.map(({ name, size, entry }) => ({ ...fileMembers(name), size, ...(entry && { entry }) })),
  });

/** This side's download limit in bytes a second, 0 for none; a partner that does not know it ignores it. */
export const limitsFrame = (download: number): string => JSON.stringify({ type: ChannelMessageType.limits, download });

export const refuseFrame = (transferId: string, reason: string): string => JSON.stringify({ type: ChannelMessageType.refuse, tempId: transferId, reason });

/** `entry`: the deletion's tombstone in the sender's index; a partner that keeps one deletes only a copy it dominates. */
export const deleteFileFrame = (name: string, targetFolder?: string, entry?: IndexEntry): string =>
  JSON.stringify({
    type: ChannelMessageType.deleteFile, ...fileMembers(name),
    ...(targetFolder === SHARED_GROUP_FOLDER && { targetFolder }),
    ...(entry && { entry }),
  });

/** Index entries of one share, up to the sender's sequence `upTo`. */
/** `more`: entries beyond `upTo` follow; until the last frame the partner's word of the share is not whole. */
export const indexFrame = (share: string | undefined, entries: readonly IndexEntry[], upTo: number, more = false): string =>
  JSON.stringify({ type: ChannelMessageType.index, ...(share !== undefined && { share }), entries, upTo, ...(more && { more: true }) });

/** The highest sequence of the partner's index stored here. */
export const indexOkFrame = (share: string | undefined, sequence: number): string =>
  JSON.stringify({ type: ChannelMessageType.indexOk, ...(share !== undefined && { share }), sequence });

export const clipboardFrame = (text: string): string => JSON.stringify({ type: ChannelMessageType.clipboardSync, text });

/** `paths`: this side takes files in subfolders, named by relative paths; `index`: it keeps a folder index and exchanges it. */
export const authFrame = (publicKey: string, signature: string, index = false): string =>
  JSON.stringify({ type: ChannelMessageType.auth, publicKey, signature, paths: 1, ...(index && { index: 1 }) });

const announces = (frame: unknown, member: 'paths' | 'index'): boolean => {
  try {
    return typeof frame === 'string' && (JSON.parse(frame) as Record<string, unknown> | null)?.[member] === 1;
  } catch {
    return false;
  }
};

/** Whether a partner's "auth" frame says that it takes files in subfolders. */
export const announcesPaths = (frame: unknown): boolean => announces(frame, 'paths');

/** Whether a partner's "auth" frame says that it keeps a folder index and exchanges it. */
export const announcesIndex = (frame: unknown): boolean => announces(frame, 'index');

/** Eight characters of "0"-"9" and "A"-"Z": the base-36 digits after the point of a random fraction. */
export function drawTransferId(random: () => number): string {
  return random().toString(36).substring(2, 2 + TRANSFER_ID_LENGTH).padEnd(TRANSFER_ID_LENGTH, '0').toUpperCase();
}

/** A single plain file name: not empty, not "." or "..", no "/", "\" or ":". */
export function isPlainName(name: unknown): name is string {
  return typeof name === 'string' && name !== '' && name !== '.' && name !== '..' && !/[/\\:]/.test(name);
}

/**
 * A name no file from a partner may take: one beginning with ".". That covers the program's own
 * hidden folders in a device folder (".temp", ".versions"), and the scanner lists no such name,
 * so a file under one would never be seen and retention would never remove it. The one such
 * name the scanner lists is the ignore file, which both sides keep alike.
 */
export const isReservedFileName = (name: string): boolean => name.startsWith('.') && name !== IGNORE_FILE;

/** A name this side accepts in a file or deletion notice from a partner: plain, and not reserved. */
export const isAcceptedName = (name: unknown): name is string => isPlainName(name) && !isReservedFileName(name);

/** The most bytes one file or folder name may take on disk. */
export const MAX_NAME_BYTES = 255;
/** The most bytes, and folder levels, a relative path from a partner may have. */
export const MAX_PATH_BYTES = 4096;
export const MAX_PATH_LEVELS = 64;
/** The program's own folders, which no path from a partner may enter at any level. */
const PROGRAM_FOLDERS: readonly string[] = ['.temp', '.versions'];

const utf8Length = (text: string): number => new TextEncoder().encode(text).length;

/**
 * A relative path this side accepts from a partner: names joined by "/", each a plain name of
 * at most 255 bytes (no empty part, no ".", "..", separator or NUL), the first not reserved, none
 * of them hidden (but the ignore file at the top) or one of the program's own folders, the whole within 4096 bytes and 64 levels. A path
 * of one part is a plain accepted name.
 */
export function isAcceptedPath(path: unknown): path is string {
  if (typeof path !== 'string' || path.includes('\0') || utf8Length(path) > MAX_PATH_BYTES) return false;
  const parts = path.split('/');
  // Hidden names are neither listed nor scanned at any level: a file that landed under one would
  // take room unseen. The ignore file is a file at the top, never a folder.
  if (parts.length > MAX_PATH_LEVELS || !isAcceptedName(parts[0]) || (parts.length > 1 && parts.some((part) => part.startsWith('.')))) return false;
  return parts.every((part) => isPlainName(part) && !PROGRAM_FOLDERS.includes(part) && utf8Length(part) <= MAX_NAME_BYTES);
}

/** A transfer identifier: ASCII letters and digits only, not empty. */
export function isTransferId(transferId: unknown): transferId is string {
  return typeof transferId === 'string' && /^[A-Za-z0-9]+$/.test(transferId);
}

/** A byte count a "meta" may announce: a whole number from 0 that a double holds exactly. */
export function isFileSize(size: unknown): size is number {
  return typeof size === 'number' && Number.isSafeInteger(size) && size >= 0;
}

/** Absent, or exactly the shared group's folder. */
export function isTargetFolder(targetFolder: unknown): targetFolder is string | undefined {
  return targetFolder === undefined || targetFolder === SHARED_GROUP_FOLDER;
}
