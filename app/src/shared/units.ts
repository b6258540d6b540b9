// How sizes and speeds read in the window.

const SIZE_UNITS = ['B', 'KB', 'MB', 'GB'] as const;

/** "0 B", "1023 B", "1 KB", "1.5 KB", "1024 KB" (the unit is chosen before rounding), "5 GB". */
export function formatFileSize(bytes: number): string {
  if (!bytes) return '0 B';
  // The whole part of log1024(bytes), counted exactly rather than through floating logarithms.
  let unit = 0;
  while (unit < SIZE_UNITS.length - 1 && bytes >= 1024 ** (unit + 1)) unit++;
  const value = Math.round((bytes / 1024 ** unit) * 10) / 10;
  return `${value} ${SIZE_UNITS[unit]}`;
}

const UNITS = { en: ['B/s', 'KB/s', 'MB/s', 'GB/s'], ar: ['بايت/ث', 'ك.بايت/ث', 'م.بايت/ث', 'ج.بايت/ث'] } as const;

/** "12.3 MB/s": three significant figures at most, in steps of 1024. */
export function formatRate(bytesPerSecond: number, language: 'en' | 'ar'): string {
  let value = bytesPerSecond;
  let unit = 0;
  while (value >= 1000 && unit < 3) {
    value /= 1024;
    unit++;
  }
  const shown = value >= 100 || unit === 0 ? Math.round(value).toString() : value.toFixed(1);
  return `${shown} ${UNITS[language][unit]}`;
}
