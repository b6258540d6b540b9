// The paired-device registry: who this installation is paired with, under which device key,
// and the identity key pinned for each. Four storage keys, always loaded and saved together.
import { LogText, StorageKey, UNKNOWN_HARDWARE_ID } from '../protocol';
import type { KeyValueStorage } from '../seams';

/** A partner as a pairing reports it. */
export interface PartnerReport {
  /** The device code the partner sends under. */
  code: string;
  name: string;
  /** The hardware identifier it reported: absent, empty, "UNKNOWN" or usable. */
  hardwareId?: string;
  /** Its identity key; absent for a partner that sends none. */
  publicKey?: string;
}

export function isUsableHardwareId(hardwareId: string | undefined): hardwareId is string {
  return !!hardwareId && hardwareId !== UNKNOWN_HARDWARE_ID;
}

/** The hardware identifier when the partner reported a usable one, else its device code. */
export function deviceKeyOf(partner: PartnerReport): string {
  return isUsableHardwareId(partner.hardwareId) ? partner.hardwareId : partner.code;
}

function readObject(storage: KeyValueStorage, key: string): Map<string, string> | null {
  const text = storage.getItem(key);
  if (!text) return null;
  const value: unknown = JSON.parse(text);
  if (typeof value !== 'object' || value === null || Array.isArray(value)) throw new Error(`${key} is not an object`);
  return new Map(Object.entries(value).filter((entry): entry is [string, string] => typeof entry[1] === 'string'));
}

function readList(storage: KeyValueStorage, key: string): Set<string> | null {
  const text = storage.getItem(key);
  if (!text) return null;
  const value: unknown = JSON.parse(text);
  if (!Array.isArray(value)) throw new Error(`${key} is not a list`);
  return new Set(value.filter((item): item is string => typeof item === 'string'));
}

export class PairedRegistry {
  /** Device key → the partner's name as it reported it at pairing. */
  readonly pairedDevices = new Map<string, string>();
  /** Device keys that are hardware identifiers, in insertion order. */
  readonly stableDevices = new Set<string>();
  /** Hardware identifier → the device code the partner last identified itself with. */
  readonly deviceTempIds = new Map<string, string>();
  /** Device key → the partner's identity key (SPKI, base64) pinned at pairing. */
  readonly deviceKeys = new Map<string, string>();

  constructor(private readonly storage: KeyValueStorage) {}

  /** Each stored value replaces its empty default; a bad one ends loading there. */
  load(): void {
    try {
      replaceMap(this.pairedDevices, readObject(this.storage, StorageKey.pairedDevices));
      replaceSet(this.stableDevices, readList(this.storage, StorageKey.stableDevices));
      replaceMap(this.deviceTempIds, readObject(this.storage, StorageKey.deviceTempIds));
      replaceMap(this.deviceKeys, readObject(this.storage, StorageKey.deviceKeys));
    } catch (error) {
      console.error(LogText.loadError, error);
    }
  }

  save(): void {
    try {
      this.storage.setItem(StorageKey.pairedDevices, JSON.stringify(Object.fromEntries(this.pairedDevices)));
      this.storage.setItem(StorageKey.stableDevices, JSON.stringify([...this.stableDevices]));
      this.storage.setItem(StorageKey.deviceTempIds, JSON.stringify(Object.fromEntries(this.deviceTempIds)));
      this.storage.setItem(StorageKey.deviceKeys, JSON.stringify(Object.fromEntries(this.deviceKeys)));
    } catch (error) {
      console.error(LogText.saveError, error);
    }
  }

  /**
   * Records a partner under its device key and returns that key. A usable hardware identifier
   * makes a stable pairing; "UNKNOWN" makes a plain one; none at all also maps the device
   * code to itself. The key it sent is pinned; a report without a key keeps a key pinned
   * before (callers decide whether a different key may replace it).
   */
  store(partner: PartnerReport, hardwareToTemporaryMap: Map<string, string>): string {
    const key = deviceKeyOf(partner);
    this.pairedDevices.set(key, partner.name);
    if (isUsableHardwareId(partner.hardwareId)) {
      this.stableDevices.add(key);
      this.deviceTempIds.set(key, partner.code);
      hardwareToTemporaryMap.set(key, partner.code);
    } else if (!partner.hardwareId) {
      hardwareToTemporaryMap.set(partner.code, partner.code);
    }
    if (partner.publicKey) this.deviceKeys.set(key, partner.publicKey);
    return key;
  }

  remove(keys: string[]): void {
    for (const key of keys) {
      this.pairedDevices.delete(key);
      this.stableDevices.delete(key);
      this.deviceTempIds.delete(key);
      this.deviceKeys.delete(key);
    }
  }
}

function replaceMap(target: Map<string, string>, source: Map<string, string> | null): void {
  if (!source) return;
  target.clear();
  for (const [key, value] of source) target.set(key, value);
}

function replaceSet(target: Set<string>, source: Set<string> | null): void {
  if (!source) return;
  target.clear();
  for (const value of source) target.add(value);
}
