import { describe, expect, it } from 'vitest';
import { deviceFolderOf, displayName, mayAcceptFrom, maySendTo, readDeviceSettings, readDeviceSettingsStrict, recordOf, syncModeOf } from './device-settings';
import { memoryStorage } from './seams';

describe('the device settings record', () => {
  it('shows the nickname, else the paired name, and ignores inherited keys', () => {
    expect(displayName(recordOf({ HW1: { customName: 'Nick' } }, 'HW1'), 'PC')).toBe('Nick');
    expect(displayName(recordOf({}, 'HW1'), 'PC')).toBe('PC');
    expect(recordOf({}, 'toString')).toEqual({});
  });

  it('keeps a device\'s files in its trimmed custom folder, else in its default folder', () => {
    expect(deviceFolderOf({ HW1: { customPath: '  /srv/front ' } }, 'HW1', 'Front-PC')).toBe('/srv/front');
    expect(deviceFolderOf({ HW1: { customPath: ' ' } }, 'HW1', 'Front-PC')).toBe('Front-PC');
    expect(deviceFolderOf({}, 'HW1', 'Front-PC')).toBe('Front-PC');
  });

  it.each([
    ['send_receive', true, true],
    ['send_only', true, false],
    ['receive_only', false, true],
    [undefined, true, true],
    ['sideways', true, true],
  ])('with the direction %s, sends: %s, accepts: %s', (syncMode, sends, accepts) => {
    const record = recordOf({ HW1: { syncMode } } as never, 'HW1');
    expect([maySendTo(record), mayAcceptFrom(record)]).toEqual([sends, accepts]);
  });

  it('reads unreadable settings as none for the application, and refuses them where defaults must not be acted on', () => {
    const storage = memoryStorage({ sync_device_settings: '{"HW1": {"syncMode": "receive_only"' });
    expect(readDeviceSettings(storage)).toEqual({});
    expect(() => readDeviceSettingsStrict(storage)).toThrow();
    expect(() => syncModeOf(storage, 'HW1')).toThrow();
  });
});
