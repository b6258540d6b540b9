// Ignore patterns: a ".tarvoignore" at the top of a partner's folder (or of the shared group)
// lists files that stay home, in the familiar form: "*" and "?" within one name, "**" across
// folders, a leading "/" (or a "/" inside) anchors the pattern to the folder's top, a trailing
// "/" matches folders only, "!" takes a file back in, "#" begins a comment. The last pattern
// that matches decides; a file inside an ignored folder cannot be taken back in.

export interface IgnoreRule {
  negate: boolean;
  folderOnly: boolean;
  glob: Glob;
}

/** The most of an ignore file that is read. */
export const IGNORE_FILE_MAX_BYTES = 64 * 1024;
/** Lines longer than this, and patterns after this many, are not read: the file is the partner's too. */
const MAX_LINE = 1024;
const MAX_RULES = 1000;

// A glob is a row of parts: a character's code point, or one of these wildcards (negative, so
// that none is taken for a character).
/** "?": one character of a name. */
const ONE = -1;
/** "*": any characters of one name. */
const NAME = -2;
/** "**" not followed by "/": any characters, "/" included. */
const ANY = -3;
/** "**" and a "/" at a name's start: any number of whole folders, none included. */
const FOLDERS = -4;

const SLASH = 0x2f;
const STAR = 0x2a;
const QUESTION = 0x3f;
const BACKSLASH = 0x5c;

/**
 * A glob ready for matching. Bit i of a mask (in 32-bit words) stands for the place before part
 * i, bit `size` for the whole glob matched; each mask marks the parts of one kind.
 */
export interface Glob {
  size: number;
  words: number;
  /** Per character, the parts that are that character. */
  chars: Map<number, Uint32Array>;
  one: Uint32Array;
  name: Uint32Array;
  any: Uint32Array;
  folders: Uint32Array;
  /** The parts that may match nothing. */
  empty: Uint32Array;
  /** The characters the glob ends with: a path whose ends all differ is not read through. */
  tail: Int32Array;
}

/** A text's code points, so that "?" takes a whole character even outside the first plane. */
function codePoints(text: string): Int32Array {
  const points = new Int32Array(text.length);
  let count = 0;
  for (let i = 0; i < text.length; i++) {
    const point = text.codePointAt(i)!;
    points[count++] = point;
    if (point > 0xffff) i++;
  }
  return points.subarray(0, count);
}

const isStars = (part: number | undefined) => part === NAME || part === ANY;

/** Adds a part, folding a run of stars into its widest: runs of parts that match nothing stay short. */
function pushPart(parts: number[], part: number): void {
  const last = parts[parts.length - 1];
  if (isStars(part) && isStars(last)) parts[parts.length - 1] = part === ANY || last === ANY ? ANY : NAME;
  else if (!(part === FOLDERS && last === FOLDERS)) parts.push(part);
}

/** The parts of one glob, over a relative path with "/" between folders. */
function globToParts(glob: string, anchored: boolean): number[] {
  const chars = codePoints(glob);
  // Unanchored, a pattern may start below any number of folders.
  const parts: number[] = anchored ? [] : [FOLDERS];
  for (let i = 0; i < chars.length; i++) {
    const c = chars[i];
    if (c === STAR && chars[i + 1] === STAR) {
      const atStart = i === 0 || chars[i - 1] === SLASH;
      if (atStart && chars[i + 2] === SLASH) {
        pushPart(parts, FOLDERS);
        i += 2;
      } else {
        pushPart(parts, ANY);
        i += 1;
      }
    } else if (c === STAR) pushPart(parts, NAME);
    else if (c === QUESTION) pushPart(parts, ONE);
    else if (c === BACKSLASH && i + 1 < chars.length) pushPart(parts, chars[++i]);
    else pushPart(parts, c);
  }
  return parts;
}

function compile(parts: readonly number[]): Glob {
  const words = (parts.length >> 5) + 1;
  const mask = () => new Uint32Array(words);
  const glob: Glob = {
    size: parts.length, words, chars: new Map(),
    one: mask(), name: mask(), any: mask(), folders: mask(), empty: mask(), tail: new Int32Array(0),
  };
  const wildcards = new Map([[ONE, glob.one], [NAME, glob.name], [ANY, glob.any], [FOLDERS, glob.folders]]);
  parts.forEach((part, i) => {
    const word = i >> 5;
    const bit = 1 << (i & 31);
    if (part >= 0) {
      if (!glob.chars.has(part)) glob.chars.set(part, mask());
      glob.chars.get(part)![word] |= bit;
      return;
    }
    wildcards.get(part)![word] |= bit;
    if (part !== ONE) glob.empty[word] |= bit;
  });
  let start = parts.length;
  while (start > 0 && parts[start - 1] >= 0) start--;
  glob.tail = Int32Array.from(parts.slice(start));
  return glob;
}

const isSpace = (c: string) => /\s/.test(c);

/** The line without its trailing white space, but for one space escaped by "\\". */
function trimLineEnd(line: string): string {
  let end = line.length;
  while (end > 0 && isSpace(line[end - 1])) end--;
  if (end < line.length && line[end - 1] === '\\') end++;
  return line.slice(0, end);
}

function trimTrailingSlashes(line: string): string {
  let end = line.length;
  while (end > 0 && line[end - 1] === '/') end--;
  return line.slice(0, end);
}

/** The rules of a ".tarvoignore" text, in order. */
export function parseIgnore(text: string): IgnoreRule[] {
  const rules: IgnoreRule[] = [];
  for (const raw of text.split(/\r?\n/)) {
    if (rules.length >= MAX_RULES) break;
    let line = raw.length > MAX_LINE ? '' : trimLineEnd(raw);
    if (line === '' || line.startsWith('#')) continue;
    const negate = line.startsWith('!');
    if (negate) line = line.slice(1);
    if (line.startsWith('\\#') || line.startsWith('\\!')) line = line.slice(1);
    const folderOnly = line.endsWith('/');
    if (folderOnly) line = trimTrailingSlashes(line);
    const anchored = line.includes('/');
    line = line.replace(/^\/+/, '');
    if (line === '') continue;
    rules.push({ negate, folderOnly, glob: compile(globToParts(line, anchored)) });
  }
  return rules;
}

/** Adds to `at` the places that parts able to match nothing lead on to. */
function skipEmpty(glob: Glob, at: Uint32Array): void {
  for (let changed = true; changed;) {
    changed = false;
    let carry = 0;
    for (let w = 0; w < glob.words; w++) {
      const before = at[w];
      const skipping = before & glob.empty[w];
      at[w] = before | (skipping << 1) | carry;
      carry = skipping >>> 31;
      if (at[w] !== before) changed = true;
    }
  }
}

/**
 * Reads the path's first `until` characters once, keeping every place in the glob it could have
 * reached so far: no pattern can make the work more than the path's length times the glob's, so
 * one written to make a backtracking matcher retry its stars cannot freeze the page. Calls
 * `matched(j)` when what has been read matches the whole glob, just before the j-th "/" (counting
 * from 0) or, with j slashes read, at `until`.
 */
function eachMatch(glob: Glob, path: Int32Array, until: number, matched: (j: number) => void): void {
  const { words } = glob;
  const doneWord = glob.size >> 5;
  const doneBit = 1 << (glob.size & 31);
  let at = new Uint32Array(words);
  let next = new Uint32Array(words);
  // Partway through the folders of a FOLDERS part, where only a "/" ends them.
  let inside = new Uint32Array(words);
  let nextInside = new Uint32Array(words);
  at[0] = 1;
  skipEmpty(glob, at);
  let slashes = 0;
  for (let pos = 0; pos < until; pos++) {
    const c = path[pos];
    const slash = c === SLASH;
    if (slash) {
      if (at[doneWord] & doneBit) matched(slashes);
      slashes++;
    }
    const same = glob.chars.get(c);
    let carry = 0;
    let alive = 0;
    for (let w = 0; w < words; w++) {
      const here = at[w];
      const folders = (here | inside[w]) & glob.folders[w];
      let moved = here & ((same ? same[w] : 0) | (slash ? 0 : glob.one[w]));
      let stayed = here & glob.any[w];
      if (slash) moved |= folders;
      else stayed |= here & glob.name[w];
      next[w] = stayed | (moved << 1) | carry;
      carry = moved >>> 31;
      nextInside[w] = folders;
      alive |= next[w] | folders;
    }
    if (alive === 0) return;
    skipEmpty(glob, next);
    const reused = at;
    at = next;
    next = reused;
    const reusedInside = inside;
    inside = nextInside;
    nextInside = reusedInside;
  }
  if (at[doneWord] & doneBit) matched(slashes);
}

function endsWith(path: Int32Array, end: number, tail: Int32Array): boolean {
  if (end < tail.length) return false;
  for (let k = 0; k < tail.length; k++) if (path[end - tail.length + k] !== tail[k]) return false;
  return true;
}

/** Whether the file at the relative path `path` stays home under `rules`. */
export function isIgnored(rules: readonly IgnoreRule[], path: string): boolean {
  if (rules.length === 0) return false;
  const chars = codePoints(path);
  // Where each folder above the file ends, then where the file does.
  const ends: number[] = [];
  chars.forEach((c, i) => { if (c === SLASH) ends.push(i); });
  ends.push(chars.length);
  // What the last matching rule says of each: true ignored, false taken, undefined no rule matched.
  const verdicts: (boolean | undefined)[] = new Array(ends.length);
  let ignored = false;
  for (let r = rules.length - 1; r >= 0; r--) {
    const rule = rules[r];
    const last = rule.folderOnly ? ends.length - 2 : ends.length - 1;
    let until = -1;
    for (let j = 0; j <= last; j++) {
      if (verdicts[j] === undefined && endsWith(chars, ends[j], rule.glob.tail)) until = ends[j];
    }
    if (until < 0) continue;
    eachMatch(rule.glob, chars, until, (j) => {
      if (j > last || verdicts[j] !== undefined) return;
      verdicts[j] = !rule.negate;
      if (!rule.negate) ignored = true;
    });
    // A file inside an ignored folder stays home whatever is said of the file.
    if (ignored) return true;
  }
  return false;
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
