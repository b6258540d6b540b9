// How old a history item is, as the list shows it.
import type { Language } from '@engine';
import { fill, texts } from '../../shared/texts';

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

/**
 * "Just now" under a minute, whole minutes under an hour, whole hours under a day, and
 * otherwise the day it was made as the system's locale writes a short month and a day.
 */
export function ageText(timestamp: number, now: number, language: Language, locale?: string): string {
  const elapsed = now - timestamp;
  const t = texts[language];
  if (elapsed < MINUTE) return t.justNow;
  if (elapsed < HOUR) return fill(t.minutesAgo, 'minutes', String(Math.floor(elapsed / MINUTE)));
  if (elapsed < DAY) return fill(t.hoursAgo, 'hours', String(Math.floor(elapsed / HOUR)));
  return new Date(timestamp).toLocaleDateString(locale, { month: 'short', day: 'numeric' });
}
