// Save & Apply of the Settings tab: the two connection fields are stored as typed and the
// engine reconnects with them. An empty field is stored empty, so the next start falls back to
// the default, while the running engine keeps the value it has.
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
