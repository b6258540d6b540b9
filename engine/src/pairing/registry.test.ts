import { afterEach, describe, expect, it, vi } from 'vitest';
import { defaultFolderName } from '../device-folder';
import { StorageKey } from '../protocol';
import { PairedRegistry } from './registry';
import { memoryStorage } from '../seams';
import { makeEngine } from '../testing/fakes';

afterEach(() => {
  vi.restoreAllMocks();
});

describe('device folders', () => {
  it.each([
    ["John's PC", 'John-s-PC'],
    ['جهاز أحمد', 'جهاز-أحمد'],
    ['PC 😀', 'PC---'],
    ['Desk_01.local', 'Desk_01-local'],
    ['Café', 'Caf-'],
  ])('%s gives the folder %s', (name, folder) => {
    expect(defaultFolderName(name)).toBe(folder);
  });

  it('takes the device key when the name is missing, and the trimmed custom path when one is set', () => {
    const settings = { HWBBBB: { customPath: '  /data/laptop  ' }, HWCCCC: { customPath: '   ' } };
    const { engine } = makeEngine({
      stored: {
        [StorageKey.pairedDevices]: '{"HWBBBB":"Laptop","HWCCCC":"Old PC","HWDDDD":""}',
        [StorageKey.deviceSettings]: JSON.stringify(settings),
      },
    });
    expect(['HWBBBB', 'HWCCCC', 'HWDDDD', 'NOTPAIRED'].map((key) => engine.getDeviceFolderOrPath(key))).toEqual([
      '/data/laptop',
      'Old-PC',
      'HWDDDD',
      'NOTPAIRED',
    ]);
  });

  it('falls back to the default folder when the device settings cannot be read', () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const { engine } = makeEngine({ stored: { [StorageKey.pairedDevices]: '{"HWBBBB":"Laptop"}', [StorageKey.deviceSettings]: '{oops' } });
    expect(engine.getDeviceFolderOrPath('HWBBBB')).toBe('Laptop');
    expect(errors).toHaveBeenCalledWith('Error reading custom path in webrtc', expect.any(SyntaxError));
  });
});

describe('registry storage', () => {
  const full = {
    [StorageKey.pairedDevices]: '{"HWBBBB":"Laptop","CODEC1":"Old PC"}',
    [StorageKey.stableDevices]: '["HWBBBB"]',
    [StorageKey.deviceTempIds]: '{"HWBBBB":"CODEB1"}',
    [StorageKey.deviceKeys]: '{"HWBBBB":"KEY"}',
  };

  it('loads the four keys and saves them back unchanged', () => {
    const storage = memoryStorage(full);
    const registry = new PairedRegistry(storage);
    registry.load();
    storage.items.clear();
    registry.save();
    expect(Object.fromEntries(storage.items)).toEqual(full);
  });

  it('keeps what loaded before a bad value and leaves the rest empty', () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const registry = new PairedRegistry(memoryStorage({ ...full, [StorageKey.stableDevices]: '{"not":"a list"}' }));
    registry.load();
    expect(errors).toHaveBeenCalledWith('Error loading paired devices', expect.any(Error));
    expect(Object.fromEntries(registry.pairedDevices)).toEqual({ HWBBBB: 'Laptop', CODEC1: 'Old PC' });
    expect([[...registry.stableDevices], [...registry.deviceTempIds], [...registry.deviceKeys]]).toEqual([[], [], []]);
  });

  it('keeps the registry in memory when storage cannot be written', () => {
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {});
    const registry = new PairedRegistry({
      getItem: () => null,
      setItem: () => {
        throw new Error('QuotaExceededError');
      },
    });
    registry.store({ code: 'CODEB1', name: 'Laptop', hardwareId: 'HWBBBB' }, new Map());
    registry.save();
    expect(errors).toHaveBeenCalledWith('Error saving paired devices', expect.any(Error));
    expect(registry.pairedDevices.get('HWBBBB')).toBe('Laptop');
  });

  it('treats device keys as plain data, whatever they are named', () => {
    const registry = new PairedRegistry(memoryStorage());
    registry.store({ code: 'CODEB1', name: 'Odd', hardwareId: '__proto__', publicKey: 'KEY' }, new Map());
    registry.save();
    const reloaded = new PairedRegistry(memoryStorage({ [StorageKey.pairedDevices]: JSON.stringify(Object.fromEntries(registry.pairedDevices)) }));
    reloaded.load();
    expect([...reloaded.pairedDevices]).toEqual([['__proto__', 'Odd']]);
  });
});
