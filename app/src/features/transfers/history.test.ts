import { describe, expect, it, vi } from 'vitest';
import type { TransferEnd } from '@engine';
import { AppStorageKey } from '../../shared/storage';
import { averageRate, createHistoryStore, HISTORY_LIMIT, readHistory, SAVE_DELAY_MS } from './history';

const end = (n: number, more: Partial<TransferEnd> = {}): TransferEnd => ({
  deviceKey: 'HWBBBB', partner: 'Laptop', direction: 'sent', name: `file-${n}.bin`, size: 1000, road: 'direct',
  startedAt: n * 1000, endedAt: n * 1000 + 500, ending: 'done', ...more,
});

function memory(initial: Record<string, string> = {}) {
  const items = new Map(Object.entries(initial));
  return { items, getItem: (key: string) => items.get(key) ?? null, setItem: (key: string, value: string) => void items.set(key, value) };
}

/** Timers the test runs by hand. */
function manualTimers() {
  const waiting = new Map<number, () => void>();
  let next = 0;
  return {
    setTimeout: (run: () => void) => (waiting.set(++next, run), next),
    clearTimeout: (handle: unknown) => void waiting.delete(handle as number),
    runAll: () => {
      for (const [handle, run] of [...waiting]) {
        waiting.delete(handle);
        run();
      }
    },
    get count() {
      return waiting.size;
    },
  };
}

describe('the transfer history', () => {
  it('keeps the newest 1,000, newest first, and writes a run of entries once', () => {
    const storage = memory();
    const setItem = vi.spyOn(storage, 'setItem');
    const timers = manualTimers();
    const store = createHistoryStore(storage, timers);
    for (let n = 1; n <= HISTORY_LIMIT + 5; n++) store.add(end(n));
    expect(store.entries()).toHaveLength(HISTORY_LIMIT);
    expect(store.entries()[0].name).toBe(`file-${HISTORY_LIMIT + 5}.bin`);
    expect(store.entries().at(-1)!.name).toBe('file-6.bin');
    expect(timers.count).toBe(1);
    timers.runAll();
    expect(setItem).toHaveBeenCalledTimes(1);
    expect(readHistory(storage)).toEqual(store.entries());
  });

  it('survives a reload, and clearing empties it in storage at once', () => {
    const storage = memory();
    const timers = manualTimers();
    const first = createHistoryStore(storage, timers);
    first.add(end(1, { direction: 'received', folder: 'Laptop', road: 'channel' }));
    first.add(end(2, { ending: 'failed', files: 3 }));
    first.flush();
    const again = createHistoryStore(storage, timers);
    expect(again.entries().map((entry) => entry.name)).toEqual(['file-2.bin', 'file-1.bin']);
    expect(again.entries()[1]).toEqual(end(1, { direction: 'received', folder: 'Laptop', road: 'channel' }));
    const heard = vi.fn();
    again.onChange(heard);
    again.clear();
    expect(heard).toHaveBeenCalledTimes(1);
    expect(createHistoryStore(storage, timers).entries()).toEqual([]);
  });

  it.each([
    ['not JSON', '[{'],
    ['not a list', '{"a":1}'],
    ['a list of other things', '[1,"x",null,[]]'],
  ])('reads %s as empty', (_, stored) => {
    expect(readHistory(memory({ [AppStorageKey.transferHistory]: stored }))).toEqual([]);
  });

  it('leaves out the entries that are not one, keeps the rest in order, and drops unknown members', () => {
    const bad: unknown[] = [
      { ...end(3), direction: 'sideways' },
      { ...end(4), ending: 'exploded' },
      { ...end(5), road: 'pigeon' },
      { ...end(6), size: -1 },
      { ...end(7), name: 7 },
      { ...end(8), files: 'many' },
      { ...end(9), folder: {} },
      { ...end(10), endedAt: 'yesterday' },
    ];
    const stored = JSON.stringify([end(1), ...bad, { ...end(2), extra: '<script>' }]);
    expect(readHistory(memory({ [AppStorageKey.transferHistory]: stored }))).toEqual([end(2), end(1)]);
  });

  it.each([
    ['done in half a second', end(1), 2000],
    ['failed', end(1, { ending: 'failed' }), undefined],
    ['of no time at all', end(1, { endedAt: 1000 }), undefined],
  ])('tells the average speed of one %s', (_, entry, rate) => {
    expect(averageRate(entry)).toBe(rate);
  });

  it('saves a moment after an entry, not before', () => {
    vi.useFakeTimers();
    try {
      const storage = memory();
      const store = createHistoryStore(storage, { setTimeout: (run, ms) => setTimeout(run, ms), clearTimeout: (h) => clearTimeout(h as never) });
      store.add(end(1));
      vi.advanceTimersByTime(SAVE_DELAY_MS - 1);
      expect(storage.items.has(AppStorageKey.transferHistory)).toBe(false);
      vi.advanceTimersByTime(1);
      expect(readHistory(storage)).toEqual([end(1)]);
    } finally {
      vi.useRealTimers();
    }
  });
});
