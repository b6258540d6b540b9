import type { IndexEntry } from '../host/commands';
// The files a transfer carries and how the program names them: a file to send (on disk, or
// picked in the page), the keys under which sent, received and deleted files are remembered,
// and the last part of a path.

/** A file on disk, read through the host. */
export interface PathFile {
  name: string;
  size: number;
  path: string;
  /** It lies in the partner's own folder (the scanner found it there): there is no local copy to keep. */
  inPartnerFolder?: boolean;
  /** Its entry in this side's folder index, sent with it to a partner that keeps one. */
  entry?: IndexEntry;
}

/** A file picked in the page: its content is read as a stream. */
export interface PickedFile {
  name: string;
  size: number;
  type: string;
  stream(): ReadableStream<Uint8Array>;
}

export type OutgoingFile = PathFile | PickedFile;

export const isPathFile = (file: OutgoingFile): file is PathFile => typeof (file as PathFile).path === 'string';

/** The key "{folder}:{name}:{size}" under which a transferred file is remembered. */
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

/** A relative path that names a file in subfolders, which a partner must understand paths to take. */
export const inSubfolder = (path: string): boolean => path.includes('/');

/**
 * The relative path under which a file asked to land at `path` was stored, from the host's full
 * path of it: the folders of `path` and the name the file took (a numbered one when its own was taken).
 */
export function storedPath(path: string, storedFullPath: string): string {
  const slash = path.lastIndexOf('/');
  return slash < 0 ? baseName(storedFullPath) : `${path.slice(0, slash)}/${baseName(storedFullPath)}`;
}

/** The last part of a path, either separator counting. */
export function baseName(path: string): string {
  return path.replace(/\\/g, '/').split('/').pop() ?? path;
}
