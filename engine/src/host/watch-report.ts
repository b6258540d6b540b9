// The reports of the host's folder watch, as the page reads them from their JSON text.

/** One folder of a watch report: its name (the device folder, or a custom folder's path) as the host names it. */
export interface WatchedFolder {
  folder: string;
  paths?: string[];
  closed?: string[];
  /** The watch cannot say what changed: the whole folder is scanned. */
  all?: boolean;
}

/** A report of the host's folder watch. */
export interface WatchedChanges {
  folders: WatchedFolder[];
  /** Folders watched only in part (too many subfolders): each refresh scans them whole. */
  partial: string[];
}

const isTextList = (value: unknown): value is string[] => Array.isArray(value) && value.every((item) => typeof item === 'string');

/** A watch report from the host's JSON text; undefined for anything else. */
export function parseWatchedChanges(json: unknown): WatchedChanges | undefined {
  let value: unknown;
  try {
    value = typeof json === 'string' ? JSON.parse(json) : json;
  } catch {
    return undefined;
  }
  if (typeof value !== 'object' || value === null) return undefined;
  const { folders, partial } = value as Record<string, unknown>;
  if (!Array.isArray(folders) || !isTextList(partial ?? [])) return undefined;
  const found: WatchedFolder[] = [];
  for (const item of folders) {
    if (typeof item !== 'object' || item === null) return undefined;
    const { folder, paths, closed, all } = item as Record<string, unknown>;
    if (typeof folder !== 'string' || !isTextList(paths ?? []) || !isTextList(closed ?? [])) return undefined;
    found.push({ folder, paths: (paths as string[] | undefined) ?? [], closed: (closed as string[] | undefined) ?? [], all: all === true });
  }
  return { folders: found, partial: (partial as string[] | undefined) ?? [] };
}
