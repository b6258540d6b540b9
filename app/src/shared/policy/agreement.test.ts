import { describe, expect, it, vi } from 'vitest';
import type { IgnoredPath } from '@engine';
import { createAgreementStep } from './agreement';
import { entry, fakeEngine, settingsStorage } from './fakes';

describe('the folder agreement step', () => {
  it('hands the index the ignore patterns of each partner\'s folder and of the shared group', async () => {
    let ignored: IgnoredPath = () => false;
    const engine = { ...fakeEngine([['LAP', 'Laptop']]), agreeFolders: vi.fn(async (given?: IgnoredPath) => ((ignored = given!), false)) };
    const texts: Record<string, string> = { '/sync/Laptop/.tarvoignore': '*.log\n', '/sync/SharedGroup/.tarvoignore': 'tmp/\n' };
    let read = () => {};
    const gate = new Promise<void>((resolve) => { read = resolve; });
    const step = createAgreementStep({ engine, storage: settingsStorage(), readText: async (path) => gate.then(() => texts[path]) });
    const listing = [
      { ...entry('Laptop', '.tarvoignore', 6), full_path: '/sync/Laptop/.tarvoignore' },
      { ...entry('SharedGroup', '.tarvoignore', 5), full_path: '/sync/SharedGroup/.tarvoignore' },
    ];
    await step.run(listing, { scans: [], setSyncedFiles: () => {}, paused: false });
    // While the patterns are read nothing is known of any path there.
    expect(ignored('LAP', undefined, 'a.log')).toBeUndefined();
    read();
    await new Promise((resolve) => setTimeout(resolve, 0));
    await step.run(listing, { scans: [], setSyncedFiles: () => {}, paused: false });
    expect([
      ignored('LAP', undefined, 'debug/a.log'), ignored('LAP', undefined, 'a.txt'),
      ignored('LAP', 'SharedGroup', 'tmp/x.txt'), ignored('LAP', 'SharedGroup', 'a.log'), ignored('OTHER', undefined, 'a.log'),
    ]).toEqual([true, false, true, false, false]);
    // Nothing is decided while the device settings cannot be read.
    await step.run(listing, { scans: [], setSyncedFiles: () => {}, paused: true });
    expect(engine.agreeFolders).toHaveBeenCalledTimes(2);
  });
});
