// Ignore patterns: a ".tarvoignore" at the top of a partner's folder (or of the shared group)
// lists files that stay home, in the familiar form: "*" and "?" within one name, "**" across
// folders, a leading "/" (or a "/" inside) anchors the pattern to the folder's top, a trailing
// "/" matches folders only, "!" takes a file back in, "#" begins a comment. The last pattern
// that matches decides; a file inside an ignored folder cannot be taken back in.

export interface IgnoreRule {
  negate: boolean;
  folderOnly: boolean;
  pattern: RegExp;
}

/** The most of an ignore file that is read. */
export const IGNORE_FILE_MAX_BYTES = 64 * 1024;
/** Lines longer than this, and patterns after this many, are not read: the file is the partner's too. */
const MAX_LINE = 1024;
const MAX_RULES = 1000;

const escapeChar = (c: string) => c.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');

/** The regular expression of one glob, over a relative path with "/" between folders. */
function globToRegExp(glob: string, anchored: boolean): RegExp {
  let body = '';
  for (let i = 0; i < glob.length; i++) {
    const c = glob[i];
    if (c === '*' && glob[i + 1] === '*') {
      const atStart = i === 0 || glob[i - 1] === '/';
      if (atStart && glob[i + 2] === '/') {
        body += '(?:.*/)?'; // "**/": any number of whole folders, none included
        i += 2;
      } else {
        body += '.*';
        i += 1;
      }
    } else if (c === '*') body += '[^/]*';
    else if (c === '?') body += '[^/]';
    else if (c === '\\' && i + 1 < glob.length) body += escapeChar(glob[++i]);
    else body += escapeChar(c);
  }
  return new RegExp(anchored ? `^${body}$` : `^(?:.*/)?${body}$`, 'u');
}

/** The rules of a ".tarvoignore" text, in order. */
export function parseIgnore(text: string): IgnoreRule[] {
  const rules: IgnoreRule[] = [];
  for (const raw of text.split(/\r?\n/)) {
    if (rules.length >= MAX_RULES) break;
    let line = raw.length > MAX_LINE ? '' : raw.replace(/(?<!\\)\s+$/, '');
    if (line === '' || line.startsWith('#')) continue;
    const negate = line.startsWith('!');
    if (negate) line = line.slice(1);
    if (line.startsWith('\\#') || line.startsWith('\\!')) line = line.slice(1);
    const folderOnly = line.endsWith('/');
    if (folderOnly) line = line.replace(/\/+$/, '');
    const anchored = line.includes('/');
    line = line.replace(/^\/+/, '');
    if (line === '') continue;
    rules.push({ negate, folderOnly, pattern: globToRegExp(line, anchored) });
  }
  return rules;
}

/** What the last matching rule says of one path: true ignored, false taken, undefined no rule matched. */
function verdict(rules: readonly IgnoreRule[], path: string, isFolder: boolean): boolean | undefined {
  for (let i = rules.length - 1; i >= 0; i--) {
    const rule = rules[i];
    if (rule.folderOnly && !isFolder) continue;
    if (rule.pattern.test(path)) return !rule.negate;
  }
  return undefined;
}

/** Whether the file at the relative path `path` stays home under `rules`. */
export function isIgnored(rules: readonly IgnoreRule[], path: string): boolean {
  if (rules.length === 0) return false;
  for (let slash = path.indexOf('/'); slash >= 0; slash = path.indexOf('/', slash + 1)) {
    if (verdict(rules, path.slice(0, slash), true) === true) return true;
  }
  return verdict(rules, path, false) === true;
}

/** A file of a listing, as far as the ignore rules need it. */
interface Listed {
  name: string;
  size: number;
  modified: number;
  device_folder: string;
  full_path: string;
}

export const IgnoreText = {
  readFailed: (path: string) => `Could not read the ignore patterns of ${path}; the folder's files sync meanwhile`,
} as const;

/**
 * Each folder's rules, read from the ignore file the listing shows at its top and read again
 * when that file changes. While a folder's file is being read its rules are not known yet.
 */
export class FolderIgnores {
  private readonly folders = new Map<string, { stamp: string; rules?: IgnoreRule[] }>();
  /** Goes up whenever any folder's rules change (read, changed or gone). */
  version = 0;

  /** `read`: a small file's text; without it no folder has rules. */
  constructor(private readonly read?: (path: string) => Promise<string>) {}

  /** Takes in a listing: starts reading each new or changed ignore file, forgets those gone. */
  update(listing: readonly Listed[], ignoreFile: string): void {
    if (!this.read) return;
    const seen = new Set<string>();
    for (const entry of listing) {
      if (entry.name !== ignoreFile) continue;
      seen.add(entry.device_folder);
      const stamp = `${entry.full_path}\u0000${entry.size}\u0000${entry.modified}`;
      if (this.folders.get(entry.device_folder)?.stamp === stamp) continue;
      const state: { stamp: string; rules?: IgnoreRule[] } = { stamp };
      this.folders.set(entry.device_folder, state);
      this.version += 1;
      this.read(entry.full_path).then(
        (text) => { state.rules = parseIgnore(text); },
        (error) => {
          console.error(IgnoreText.readFailed(entry.full_path), error);
          state.rules = [];
        },
      ).finally(() => { this.version += 1; });
    }
    for (const folder of [...this.folders.keys()]) {
      if (seen.has(folder)) continue;
      this.folders.delete(folder);
      this.version += 1;
    }
  }

  /** The folder's rules: none without an ignore file, undefined while its file is being read. */
  rulesOf(folder: string): readonly IgnoreRule[] | undefined {
    const state = this.folders.get(folder);
    return state ? state.rules : [];
  }
}
