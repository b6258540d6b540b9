// Save & Apply of the Settings tab: the two connection fields are stored as typed and the
// engine reconnects with them. An empty field is stored empty, so the next start falls back to
// the default, while the running engine keeps the value it has.
import { limitKib, MAX_LIMIT_KIB, type SpeedLimits } from '@engine';
import type { AppEngine } from '../../shared/engine-port';
import { AppStorageKey, writeText, type SettingsStorage } from '../../shared/storage';

export function saveConnectionSettings(
  storage: SettingsStorage,
  engine: Pick<AppEngine, 'connect'>,
  fields: { serverUrl: string; mainCode: string },
): void {
  writeText(storage, AppStorageKey.serverUrl, fields.serverUrl);
  writeText(storage, AppStorageKey.mainCode, fields.mainCode);
  writeText(storage, AppStorageKey.companyCode, fields.mainCode);
  engine.connect(fields.serverUrl, fields.mainCode);
}

/** The speed limit fields as typed: digits only, empty for no limit. */
export interface SpeedLimitFields {
  upload: string;
  download: string;
}

/** What a field shows for a stored limit: empty for none. */
export const limitField = (kib: number): string => (kib > 0 ? String(kib) : '');

/** A field as typed, kept to its digits, without leading zeros, at most the largest limit. */
export function typedLimit(typed: string): string {
  const digits = typed.replace(/\D/g, '').replace(/^0+(?=\d)/, '');
  if (digits === '') return '';
  return Number(digits) > MAX_LIMIT_KIB ? String(MAX_LIMIT_KIB) : digits;
}

/** The limits the fields stand for (KiB/s, 0: none), applied at once. */
export function applySpeedLimits(engine: Pick<AppEngine, 'setSpeedLimits'>, fields: SpeedLimitFields): SpeedLimits {
  const limits = { upload: limitKib(Number(fields.upload || 0)), download: limitKib(Number(fields.download || 0)) };
  engine.setSpeedLimits(limits);
  return limits;
}
