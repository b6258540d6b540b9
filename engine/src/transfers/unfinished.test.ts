import { describe, expect, it } from 'vitest';
import { memoryStorage } from '../seams';
import { forgetUnfinished, isUnfinished, rememberUnfinished } from './unfinished';

describe('the files to send again', () => {
  it('answers whether a name is on a partner\'s list as the list is now, whichever way it changed', () => {
    const storage = memoryStorage();
    const other = memoryStorage();
    const send = { path: '/sync/Laptop/a.txt', name: 'a.txt', size: 3 };
    expect(isUnfinished(storage, 'LAP', 'a.txt', undefined)).toBe(false);
    rememberUnfinished(storage, 'LAP', send);
    rememberUnfinished(storage, 'LAP', { ...send, path: '/sync/SharedGroup/g.txt', name: 'g.txt', targetFolder: 'SharedGroup' });
    const cases: [string, string, string | undefined, boolean][] = [
      ['LAP', 'a.txt', undefined, true],
      ['LAP', 'a.txt', 'SharedGroup', false],
      ['LAP', 'g.txt', 'SharedGroup', true],
      ['LAP', 'g.txt', undefined, false],
      ['DSK', 'a.txt', undefined, false],
    ];
    for (const [key, name, folder, held] of cases) expect(isUnfinished(storage, key, name, folder)).toBe(held);
    expect(isUnfinished(other, 'LAP', 'a.txt', undefined)).toBe(false);
    forgetUnfinished(storage, 'LAP', send.path);
    expect(isUnfinished(storage, 'LAP', 'a.txt', undefined)).toBe(false);
    storage.setItem('sync_unfinished_sends', JSON.stringify({ LAP: [send] }));
    expect(isUnfinished(storage, 'LAP', 'a.txt', undefined)).toBe(true);
  });
});
