// Release versions: dotted numbers, compared part by part.

/** The parts of a version; a part that is empty or not a number counts as 0. */
function parts(version: string): number[] {
  return version.split('.').map((part) => {
    const value = part.trim() === '' ? 0 : Number(part);
    return Number.isFinite(value) ? value : 0;
  });
}

/** True when `candidate` is newer than `current`; missing parts count as 0. */
export function isNewerVersion(candidate: string, current: string): boolean {
  const a = parts(candidate);
  const b = parts(current);
  for (let i = 0; i < Math.max(a.length, b.length); i++) {
    const x = a[i] ?? 0;
    const y = b[i] ?? 0;
    if (x !== y) return x > y;
  }
  return false;
}
