// How old a history item is, as the list shows it.
import type { Language } from '@engine';
import { pick } from '../../shared/texts';

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;

/**
 * "Just now" under a minute, whole minutes under an hour, whole hours under a day, and
 * otherwise the day it was made as the system's locale writes a short month and a day.
 */
export function ageText(timestamp: number, now: number, language: Language, locale?: string): string {
  const elapsed = now - timestamp;
  if (elapsed < MINUTE) return pick(language, 'Just now', 'الآن');
  if (elapsed < HOUR) {
    const m = Math.floor(elapsed / MINUTE);
    return pick(language, `${m}m ago`, `منذ ${m} د`);
  }
  if (elapsed < DAY) {
    const h = Math.floor(elapsed / HOUR);
    return pick(language, `${h}h ago`, `منذ ${h} س`);
  }
  return new Date(timestamp).toLocaleDateString(locale, { month: 'short', day: 'numeric' });
}
