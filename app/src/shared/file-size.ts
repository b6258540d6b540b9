// A size in bytes as the window shows it.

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
