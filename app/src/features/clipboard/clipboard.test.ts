import { afterEach, describe, expect, it, vi } from 'vitest';
import { memoryStorage, type DeviceListEntry, type DeviceSettingsMap, type Language } from '@engine';
import { ageText } from './ages';
import { addItem, HISTORY_LIMIT, makeItem, validHistory, type ClipboardItem } from './history';
import { isWebLink } from './links';
import { createClipboardSync, MAX_CLIPBOARD_BYTES, menuDevices, startWatcher, type ClipboardTarget } from './sync';

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

const device = (id: string, isOnline = true, name = `PC-${id}`): DeviceListEntry =>
  ({ id, name, isOnline, transferProgress: 0, transferType: null, isStable: true, isVerified: true });

/** A sync over a fake clipboard and engine; the clipboard answers when `release` is called if `held`. */
function rig({ auto = true, devices = [device('A'), device('B')], settings = {} as DeviceSettingsMap, language = 'en' as Language } = {}) {
  const storage = memoryStorage({ sync_auto_clipboard: auto ? 'true' : 'false' });
  const state = { clipboard: '', devices, settings, language, target: 'all' as ClipboardTarget };
  const sent: [string, string][] = [];
  const history: ClipboardItem[] = [];
  const toasts: { name: string; text: string; warning?: boolean }[] = [];
  const writes: string[] = [];
  let writeFails = false;
  const host = {
    readClipboardText: vi.fn(async () => state.clipboard),
    writeClipboardText: vi.fn(async (text: string) => {
      if (writeFails) throw 'clipboard refused';
      writes.push(text);
      state.clipboard = text;
      return null;
    }),
  };
  const sync = createClipboardSync({
    host,
    engine: {
      sendClipboardText: async (key, text) => { sent.push([key, text]); },
      getPairedDevices: () => new Map([['A', 'Laptop'], ['B', '']]),
    },
    storage,
    view: () => ({ devices: state.devices, deviceSettings: state.settings, language: state.language, clipboardTarget: state.target }),
    addToHistory: (item) => history.unshift(item),
    notify: (name, text, _ms, warning) => toasts.push({ name, text, ...(warning ? { warning } : {}) }),
    now: () => 1_000_000,
  });
  const copy = async (text: string) => { state.clipboard = text; await sync.watcherPass(); };
  return { sync, state, sent, history, toasts, writes, host, storage, copy, failWrites: () => { writeFails = true; } };
}

describe('the watcher', () => {
  it('sends a new text once to every online device and records it; A, B, A sends A twice', async () => {
    const r = rig({ devices: [device('A'), device('B', false), device('C')] });
    await r.copy('hello');
    await r.copy('hello');
    expect(r.sent).toEqual([['A', 'hello'], ['C', 'hello']]);

    await r.copy('B-text');
    await r.copy('hello');
    expect(r.sent.filter(([key]) => key === 'A').map(([, text]) => text)).toEqual(['hello', 'B-text', 'hello']);
    expect(r.history.map((item) => [item.text, item.fromDevice])).toEqual([
      ['hello', 'My Local Device'], ['B-text', 'My Local Device'], ['hello', 'My Local Device']]);
  });

  it('sends once when overlapping passes read the same text', async () => {
    const r = rig();
    r.state.clipboard = 'same';
    await Promise.all([r.sync.watcherPass(), r.sync.watcherPass(), r.sync.watcherPass()]);
    expect(r.sent).toEqual([['A', 'same'], ['B', 'same']]);
    expect(r.history).toHaveLength(1);
  });

  it('does not send the old text that a pass read while a received text was being written, nor send the next copy twice', async () => {
    const r = rig();
    await r.copy('old');
    // A pass reads the clipboard; before its answer comes, text from a partner arrives.
    let answer: (text: string) => void = () => {};
    r.host.readClipboardText.mockImplementationOnce(() => new Promise((resolve) => { answer = resolve; }));
    const pass = r.sync.watcherPass();
    const receiving = r.sync.receive('A', 'theirs');
    answer('old');
    await Promise.all([pass, receiving]);
    await r.sync.watcherPass();
    expect(r.sent).toEqual([['A', 'old'], ['B', 'old']]);
    expect(r.sync.lastSeenText).toBe('theirs');
  });

  it.each([[''], ['   '], ['\n\t \r\n']])('never sends or records blanks (%j), nor does the button', async (blank) => {
    const r = rig();
    await r.copy(blank);
    await r.sync.syncNow();
    expect(r.sync.sendToTargets(blank)).toEqual([]);
    expect(r.sent).toEqual([]);
    expect(r.history).toEqual([]);
    expect(r.toasts).toEqual([]);
  });

  it('reads the stored switch at each pass and records new text even with nobody online', async () => {
    const r = rig({ auto: false, devices: [device('A', false)] });
    await r.copy('one');
    expect(r.host.readClipboardText).not.toHaveBeenCalled();
    r.storage.setItem('sync_auto_clipboard', 'true');
    await r.copy('one');
    expect(r.sent).toEqual([]);
    expect(r.history.map((item) => item.text)).toEqual(['one']);
  });

  it('ignores a clipboard that cannot be read', async () => {
    const r = rig();
    r.host.readClipboardText.mockRejectedValueOnce('no text');
    await r.sync.watcherPass();
    expect(r.history).toEqual([]);
  });

  it('runs at start, on its interval and on focus, and not after it is stopped', async () => {
    vi.useFakeTimers();
    const sync = { watcherPass: vi.fn(async (stopped?: () => boolean) => void stopped) };
    const focus = new EventTarget();
    const stop = startWatcher(sync, {
      setInterval: (run, ms) => setInterval(run, ms), clearInterval: (h) => clearInterval(h as number),
    }, focus as never);
    expect(sync.watcherPass).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(2500);
    focus.dispatchEvent(new Event('focus'));
    expect(sync.watcherPass).toHaveBeenCalledTimes(3);
    const stoppedOf = sync.watcherPass.mock.calls[0][0]!;
    expect(stoppedOf()).toBe(false);
    stop();
    expect(stoppedOf()).toBe(true);
    vi.advanceTimersByTime(10_000);
    focus.dispatchEvent(new Event('focus'));
    expect(sync.watcherPass).toHaveBeenCalledTimes(3);
  });
});

describe('receiving', () => {
  it('writes a new text into the clipboard with a toast, and the next pass does not send it back', async () => {
    const r = rig();
    await r.sync.receive('A', 'from A');
    expect(r.writes).toEqual(['from A']);
    expect(r.toasts).toEqual([{ name: 'Laptop', text: 'New clipboard text received from Laptop and copied to OS clipboard!' }]);
    expect(r.history.map((item) => [item.text, item.fromDevice])).toEqual([['from A', 'Laptop']]);
    await r.sync.watcherPass();
    expect(r.sent).toEqual([]);
  });

  it('with auto-sync off records the text but leaves the clipboard alone', async () => {
    const r = rig({ auto: false });
    r.state.clipboard = 'mine';
    await r.sync.receive('B', 'theirs');
    expect(r.state.clipboard).toBe('mine');
    expect(r.toasts).toEqual([]);
    expect(r.history.map((item) => [item.text, item.fromDevice])).toEqual([['theirs', 'B']]);
  });

  it('records but does not rewrite a text it already holds; a failed write is only logged', async () => {
    const r = rig();
    await r.copy('same');
    await r.sync.receive('A', 'same');
    expect(r.writes).toEqual([]);
    r.failWrites();
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    await r.sync.receive('A', 'other');
    expect(log).toHaveBeenCalledWith('Failed to write to system clipboard', 'clipboard refused');
    expect(r.history.map((item) => item.text)).toEqual(['other', 'same', 'same']);
    expect(r.toasts).toEqual([]);
  });
});

describe('sending to targets', () => {
  const settings: DeviceSettingsMap = { R: { syncMode: 'receive_only', responsiblePerson: 'Rana' }, B: { customName: 'Desk' } };
  const devices = [device('A'), device('R'), device('B'), device('Z', false)];

  it.each([
    ['the watcher', async (r: ReturnType<typeof rig>) => { await r.copy('x'); }, ['A', 'B']],
    ['the button, to all', async (r: ReturnType<typeof rig>) => { r.state.clipboard = 'x'; await r.sync.syncNow(); }, ['A', 'B']],
    ['the button, to the receive-only device', async (r: ReturnType<typeof rig>) => {
      r.state.clipboard = 'x'; r.state.target = 'R'; await r.sync.syncNow(); }, []],
    ['the button, to an offline device', async (r: ReturnType<typeof rig>) => {
      r.state.clipboard = 'x'; r.state.target = 'Z'; await r.sync.syncNow(); }, []],
    ['Send to..., the receive-only device', async (r: ReturnType<typeof rig>) => { r.sync.sendItemTo(makeItem('x', 'me', 0), 'R'); }, []],
    ['Send to..., one device', async (r: ReturnType<typeof rig>) => { r.sync.sendItemTo(makeItem('x', 'me', 0), 'B'); }, ['B']],
  ])('%s skips receive-only and offline devices', async (_what, act, expected) => {
    const r = rig({ devices, settings });
    await act(r);
    expect(r.sent.map(([key]) => key)).toEqual(expected);
  });

  it('the button records and tells even when nothing could be sent, and says that nothing was', async () => {
    const r = rig({ devices: [device('A', false)], language: 'ar' });
    r.state.clipboard = 'local';
    await r.sync.syncNow();
    expect(r.history.map((item) => [item.text, item.fromDevice])).toEqual([['local', 'جهازي المحلي']]);
    expect(r.toasts).toEqual([{ name: 'حافظة الحاسوب الحالية', text: 'لم يُرسل شيء: لا يوجد جهاز متصل يمكن الإرسال إليه.', warning: true }]);
    expect(r.sync.lastSeenText).toBe('');
    r.state.language = 'en';
    r.state.devices = [device('A')];
    r.state.target = 'Z';
    await r.sync.syncNow();
    expect(r.toasts[1]).toEqual({ name: 'Current Local Clipboard', text: 'Nothing was sent: no device to send to is online.', warning: true });
  });

  it('offers the receive-only device in the menus all the same', () => {
    expect(menuDevices(devices).map((entry) => entry.id)).toEqual(['A', 'R', 'B']);
  });

  it('Send to... an old item does not make the watcher send the unchanged clipboard again', async () => {
    const r = rig({ devices, settings });
    await r.copy('current');
    r.sync.sendItemTo(makeItem('old item', 'me', 0), 'B');
    await r.sync.watcherPass();
    expect(r.sent).toEqual([['A', 'current'], ['B', 'current'], ['B', 'old item']]);
  });

  it('Send to... tells the label; a sent or copied-back text is not sent again by the watcher', async () => {
    const r = rig({ devices, settings });
    r.sync.sendItemTo(makeItem('item', 'me', 0), 'R');
    expect(r.toasts).toEqual([{ name: 'Rana', text: 'Sent to Rana' }]);
    await r.sync.copyBack(makeItem('old', 'me', 0));
    expect(r.state.clipboard).toBe('old');
    expect(r.toasts[1]).toEqual({ name: 'Copied Text', text: 'Copied to clipboard successfully!' });
    await r.sync.watcherPass();
    expect(r.sent).toEqual([]);
  });
});

describe('texts larger than 1 MiB', () => {
  const MiB = MAX_CLIPBOARD_BYTES;
  // 'é' is two bytes in UTF-8, '€' three, '😀' four (two UTF-16 units).
  it.each([
    ['ASCII at the bound', 'a'.repeat(MiB), false],
    ['ASCII one byte past it', 'a'.repeat(MiB + 1), true],
    ['two-byte letters at the bound', 'é'.repeat(MiB / 2), false],
    ['two-byte letters one past it', 'é'.repeat(MiB / 2) + 'a', true],
    ['three-byte signs past it in fewer units than the bound', '€'.repeat(MiB / 3 + 1), true],
    ['emoji at the bound', '😀'.repeat(MiB / 4), false],
    ['emoji one past it', '😀'.repeat(MiB / 4) + 'a', true],
  ])('%s: neither sent, applied nor stored, with a notice', async (_, text, oversized) => {
    const r = rig();
    await r.copy(text);
    await r.copy(text); // told once, not at every pass
    await r.sync.receive('A', text);
    r.sync.sendItemTo({ id: 'x', text, timestamp: 0, fromDevice: 'old' }, 'B');
    await r.sync.syncNow();
    if (!oversized) {
      expect(r.sent.map(([key]) => key)).toEqual(['A', 'B', 'B', 'A', 'B']);
      return;
    }
    expect(r.sent).toEqual([]);
    expect(r.history).toEqual([]);
    expect(r.writes).toEqual([]);
    expect(r.toasts.filter((toast) => toast.warning).map((toast) => toast.text)).toEqual([
      'Not synced: copied text over 1 MiB is neither sent nor kept in the history.',
      'Not copied: clipboard text over 1 MiB from Laptop was neither applied nor kept.',
      'Not synced: copied text over 1 MiB is neither sent nor kept in the history.',
    ]);
  });

  it('the notice is in Arabic when the window is', async () => {
    const r = rig({ language: 'ar' });
    await r.sync.receive('B', 'x'.repeat(MAX_CLIPBOARD_BYTES + 1));
    expect(r.toasts).toEqual([{ name: 'B', text: 'لم يُنسخ: نص الحافظة الأكبر من 1 ميغابايت الوارد من B لم يُطبّق ولم يُحفظ.', warning: true }]);
  });
});

describe('the stored history', () => {
  const good = { id: 'abc123xyz', text: 'hello', timestamp: 1_700_000_000_000, fromDevice: 'Laptop' };
  it.each([
    ['not a list', { items: [good] }, []],
    ['null', null, []],
    ['well-formed entries', [good, { ...good, id: 'second' }], [good, { ...good, id: 'second' }]],
    ['an entry that is null', [null, good], [good]],
    ['text that is not text', [{ ...good, text: 42 }, good], [good]],
    ['no id', [{ text: 'x', timestamp: 1, fromDevice: 'me' }], []],
    ['a time that is not a number', [{ ...good, timestamp: '2024-01-01' }], []],
    ['a time that is not finite', [{ ...good, timestamp: null }], []],
    ['no source', [{ ...good, fromDevice: undefined }], []],
    ['extra members, which are dropped', [{ ...good, extra: { deep: true } }], [good]],
  ] as [string, unknown, ClipboardItem[]][])('keeps only well-formed items: %s', (_, stored, expected) => {
    expect(validHistory(stored)).toEqual(expected);
  });

  it('keeps at most the 50 first', () => {
    const stored = Array.from({ length: 80 }, (_, n) => ({ ...good, id: `id${n}` }));
    expect(validHistory(stored).map((item) => item.id)).toEqual(stored.slice(0, HISTORY_LIMIT).map((item) => item.id));
  });
});

describe('history, links and ages', () => {
  it('keeps the 50 newest, newest first', () => {
    let history: ClipboardItem[] = [];
    for (let n = 1; n <= HISTORY_LIMIT + 1; n++) history = addItem(history, makeItem(`t${n}`, 'me', n));
    expect(history).toHaveLength(HISTORY_LIMIT);
    expect(history[0].text).toBe('t51');
    expect(history[HISTORY_LIMIT - 1].text).toBe('t2');
  });

  it('names items with nine base-36 digits', () => {
    expect(makeItem('x', 'me', 0, () => 0.123456789).id).toMatch(/^[0-9a-z]{9}$/);
  });

  it.each([
    ['https://example.com/path?q=1#top', true],
    ['  HTTPS://EXAMPLE.COM  ', true],
    ['Http://ab', true],
    ['http://x', false],
    ['https://example.com and more words', false],
    ['https://example.com\nsecond line', false],
    ['https://.example.com', false],
    ['https://$money', false],
    ['ftp://example.com', false],
    ['see https://example.com', false],
  ])('%j is a web link: %s', (text, expected) => {
    expect(isWebLink(text)).toBe(expected);
  });

  const minute = 60_000;
  it.each([
    [59_999, 'en', 'Just now'],
    [0, 'ar', 'الآن'],
    [5 * minute + 59_000, 'en', '5m ago'],
    [5 * minute, 'ar', 'منذ 5 د'],
    [90 * minute, 'en', '1h ago'],
    [23 * 60 * minute + 59 * minute, 'ar', 'منذ 23 س'],
  ] as const)('%i ms old in %s is %s', (elapsed, language, expected) => {
    expect(ageText(1_700_000_000_000 - elapsed, 1_700_000_000_000, language)).toBe(expected);
  });

  it('shows the day for items a day old or more', () => {
    const made = Date.UTC(2026, 2, 5, 12);
    expect(ageText(made, made + 24 * 60 * minute, 'en', 'en-US')).toBe('Mar 5');
  });
});
