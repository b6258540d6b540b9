import { describe, expect, it, vi } from 'vitest';
import type { CommandLineAnswer, DeviceSettingsMap } from '@engine';
import { createAppEvents } from '../app-events';
import { createCommandLine, DELIVERY_WAIT_MS, Exit, MEETING_GRACE_MS, QUEUE_SETTLE_MS, resolveDevice, type CommandFile, type ListedDevice } from './command-line';
import { device, fakeEngine, settingsStorage } from './fakes';

const PAIRED: [string, string][] = [['HW-LAPTOP', 'Laptop'], ['HW-DESK', 'Desk']];
const CODES: Record<string, string> = { 'HW-LAPTOP': 'LAP123', 'HW-DESK': 'DSK456' };

/**
 * How a fake send ends: stored by the partner, failed while sending, sent whole and then refused
 * by the partner, or sent whole with no word from the partner.
 */
type Outcome = 'whole' | 'failed' | 'refused' | 'unconfirmed';

/** A window of the command line with a fake engine whose sends end as `outcome` says. */
function rig({ settings = {}, online = ['HW-LAPTOP'], outcome = () => 'whole' as Outcome, startedAgo = MEETING_GRACE_MS, storage = settingsStorage(settings) } = {} as {
  settings?: DeviceSettingsMap; online?: string[]; outcome?: (name: string) => Outcome; startedAgo?: number;
  storage?: ReturnType<typeof settingsStorage>;
}) {
  const events = createAppEvents();
  const engine = fakeEngine(PAIRED);
  let clock = 1_000_000;
  const timers: { run: () => void; at: number }[] = [];
  const answers: Record<number, CommandLineAnswer[]> = {};
  const picks: ((key: string | null) => void)[] = [];
  const full = {
    ...engine,
    getDeviceCode: (key: string) => CODES[key] ?? '',
    getDeviceFolderOrPath: (key: string) => `folder-${key}`,
    sendClipboardText: vi.fn(async () => {}),
    localNetworkStatus: () => ({ on: false, available: false, computers: 0 }),
    serverUrl: 'ws://hub.example:8080',
  };
  engine.sendFile.mockImplementation(async (...args: unknown[]) => {
    const [key, file] = args as [string, { name: string; size: number; path: string }];
    const detail = { bytes: 0, size: file.size };
    events.emit('progress', key, 0, 'sending', detail);
    events.emit('progress', key, 50, 'sending', { ...detail, bytes: file.size / 2 });
    events.emit('progress', key, 99, 'sending', { ...detail, bytes: file.size });
    const ending = outcome(file.name);
    if (ending === 'failed') return events.emit('progress', key, 0, null);
    events.emit('progress', key, 100, null, { bytes: file.size, size: file.size, road: 'direct' });
    // The partner's word comes after the send has settled.
    if (ending !== 'unconfirmed') queueMicrotask(() => events.emit('delivered', key, file.path, ending === 'whole'));
  });
  const line = createCommandLine({
    engine: full,
    host: { readClipboardText: async () => 'copied words' },
    storage,
    events,
    answer: (id, answer) => void (answers[id] ??= []).push(answer),
    pickDevice: () => new Promise((choose) => picks.push(choose)),
    refresh: () => {},
    timers: { setTimeout: (run, ms) => timers.push({ run, at: clock + ms }), now: () => clock },
  });
  clock += startedAgo;
  const setOnline = (ids: string[]) => events.emit('devicesChanged', PAIRED.map(([id, name]) => device(id, ids.includes(id), name)));
  setOnline(online);
  const pass = (ms: number) => {
    clock += ms;
    for (const timer of timers.splice(0).filter((t) => t.at <= clock)) timer.run();
  };
  const last = (id: number) => answers[id]?.at(-1) as { exit: number; message?: string; output?: string };
  return { line, engine, events, answers, last, picks, setOnline, pass, storage, sendClipboardText: full.sendClipboardText };
}

const files: CommandFile[] = [
  { path: '/home/me/a.txt', name: 'a.txt', relative: 'a.txt', size: 10 },
  { path: '/home/me/photos/x.jpg', name: 'x.jpg', relative: 'photos/x.jpg', size: 40 },
];

describe('the command line send', () => {
  it.each(['Laptop', 'laptop', 'LAP123', 'lap123', 'HW-LAPTOP'])('finds the device by %s and exits 0 once every file went whole', async (to) => {
    const r = rig();
    await r.line.handle(1, { command: 'send', to, files, wait: true });
    expect(r.engine.sendFile.mock.calls.map((call) => [call[0], (call[1] as { path: string }).path])).toEqual([
      ['HW-LAPTOP', '/home/me/a.txt'], ['HW-LAPTOP', '/home/me/photos/x.jpg'],
    ]);
    expect(r.answers[1]).toEqual([
      { progress: { name: 'a.txt', bytes: 0, size: 10 } }, { progress: { name: 'a.txt', bytes: 5, size: 10 } }, { progress: { name: 'a.txt', bytes: 10, size: 10 } },
      { progress: { name: 'photos/x.jpg', bytes: 0, size: 40 } }, { progress: { name: 'photos/x.jpg', bytes: 20, size: 40 } }, { progress: { name: 'photos/x.jpg', bytes: 40, size: 40 } },
      { exit: Exit.done, message: '2 file(s) sent to Laptop.' },
    ]);
    // Marked before the send, as a drop does, so that the scanner does not send the copy again.
    expect(r.engine.recent).toEqual(new Set(['folder-HW-LAPTOP:a.txt:10', 'folder-HW-LAPTOP:x.jpg:40']));
  });

  it('exits 3 for a name no paired device has, listing the paired ones', async () => {
    const r = rig();
    await r.line.handle(2, { command: 'send', to: 'Tablet', files });
    expect(r.last(2)).toEqual({
      exit: Exit.unknownDevice,
      message: 'No paired device is called "Tablet". Paired devices:\n  Laptop (code LAP123, online)\n  Desk (code DSK456, offline)',
    });
    expect(r.engine.sendFile).not.toHaveBeenCalled();
  });

  it('exits 4 for an offline device, and with --queue sends once it is back', async () => {
    const r = rig();
    await r.line.handle(3, { command: 'send', to: 'Desk', files });
    expect(r.last(3)).toMatchObject({ exit: Exit.offline });
    await r.line.handle(4, { command: 'send', to: 'Desk', files, queue: true });
    expect(r.last(4)).toMatchObject({ exit: Exit.done, message: 'Desk is offline: 2 file(s) go once it is back.' });
    expect(r.engine.sendFile).not.toHaveBeenCalled();
    r.setOnline(['HW-DESK']);
    expect(r.line.queued().size).toBe(0);
    // Not at once: a device that has just come back may not take a connection yet.
    expect(r.engine.sendFile).not.toHaveBeenCalled();
    r.pass(QUEUE_SETTLE_MS);
    await vi.waitFor(() => expect(r.engine.sendFile).toHaveBeenCalledTimes(2));
  });

  it('keeps the queue across a restart of the window', async () => {
    const first = rig({ online: [] });
    await first.line.handle(1, { command: 'send', to: 'Desk', files, queue: true });
    const second = rig({ online: [], storage: first.storage });
    expect(second.line.queued().get('HW-DESK')).toEqual(files);
    second.setOnline(['HW-DESK']);
    second.pass(QUEUE_SETTLE_MS);
    await vi.waitFor(() => expect(second.engine.sendFile).toHaveBeenCalledTimes(2));
    expect(rig({ storage: first.storage }).line.queued().size).toBe(0);

    // A stored queue that does not read as one is an empty queue.
    for (const stored of ['not json', '[1]', '{"HW-DESK":[{"path":3}]}']) {
      first.storage.setItem('sync_command_queue', stored);
      expect(rig({ storage: first.storage }).line.queued().size).toBe(0);
    }
  });

  it('tries a queued file again when it fails, and keeps what is left when the device goes away', async () => {
    let failures = 1;
    const r = rig({ online: [], outcome: () => (failures-- > 0 ? 'failed' : 'whole') });
    await r.line.handle(1, { command: 'send', to: 'Desk', files, queue: true });
    r.setOnline(['HW-DESK']);
    r.pass(QUEUE_SETTLE_MS);
    await vi.waitFor(() => expect(r.engine.sendFile).toHaveBeenCalledTimes(1));
    r.pass(QUEUE_SETTLE_MS);
    await vi.waitFor(() => expect(r.engine.sendFile).toHaveBeenCalledTimes(3));
    expect(r.engine.sendFile.mock.calls.map((call) => (call[1] as { name: string }).name)).toEqual(['a.txt', 'a.txt', 'x.jpg']);

    failures = 5;
    await r.line.handle(2, { command: 'send', to: 'Desk', files, wait: false });
    expect(r.last(2)).toMatchObject({ exit: Exit.done });
    await vi.waitFor(() => expect(r.engine.sendFile).toHaveBeenCalledTimes(4));
    r.setOnline([]);
    r.pass(QUEUE_SETTLE_MS);
    await vi.waitFor(() => expect(r.engine.sendFile).toHaveBeenCalledTimes(5));
    await vi.waitFor(() => expect(r.line.queued().get('HW-DESK')).toEqual(files));
  });

  it('waits for an offline device while the window has just started', async () => {
    const r = rig({ startedAgo: 1000 });
    const sent = r.line.handle(5, { command: 'send', to: 'Desk', files: [files[0]] });
    r.setOnline(['HW-DESK']);
    await sent;
    expect(r.last(5)).toMatchObject({ exit: Exit.done });

    const late = rig({ startedAgo: 1000 });
    const refused = late.line.handle(6, { command: 'send', to: 'Desk', files: [files[0]] });
    late.pass(MEETING_GRACE_MS);
    await refused;
    expect(late.last(6)).toMatchObject({ exit: Exit.offline });
  });

  it.each([
    ['failed', 'the transfer failed (the window tells why)'],
    ['refused', 'the device refused it after all (the window tells why)'],
    ['unconfirmed', 'the device did not confirm that it stored it'],
  ] as [Outcome, string][])('exits 1 when a file ends %s, naming it, after trying the others', async (ending, why) => {
    const r = rig({ outcome: (name) => (name === 'a.txt' ? ending : 'whole') });
    let settled = false;
    const sending = r.line.handle(7, { command: 'send', to: 'Laptop', files }).then(() => { settled = true; });
    // The partner's word is awaited for a while, not for ever.
    while (!settled) {
      await new Promise((resolve) => setTimeout(resolve, 0));
      r.pass(DELIVERY_WAIT_MS);
    }
    await sending;
    expect(r.engine.sendFile).toHaveBeenCalledTimes(2);
    expect(r.last(7)).toEqual({ exit: Exit.failed, message: `1 of 2 file(s) did not reach Laptop:\na.txt: ${why}` });
  });

  it('refuses a device set to receive only, and an empty or malformed list of files', async () => {
    const r = rig({ settings: { 'HW-LAPTOP': { syncMode: 'receive_only' } } });
    await r.line.handle(8, { command: 'send', to: 'Laptop', files });
    expect(r.last(8)).toMatchObject({ exit: Exit.failed });
    for (const bad of [[], [{ path: 1 }], 'a.txt', undefined]) {
      await r.line.handle(9, { command: 'send', to: 'Laptop', files: bad });
      expect(r.last(9)).toEqual({ exit: Exit.failed, message: 'The request names no files.' });
    }
    expect(r.engine.sendFile).not.toHaveBeenCalled();
  });

  it('asks the window which device without --to; a declined question sends nothing', async () => {
    const r = rig();
    const chosen = r.line.handle(10, { command: 'send', files });
    await vi.waitFor(() => expect(r.picks).toHaveLength(1));
    r.picks[0]('HW-LAPTOP');
    await chosen;
    expect(r.last(10)).toMatchObject({ exit: Exit.done });
    const declined = r.line.handle(11, { command: 'send', files });
    await vi.waitFor(() => expect(r.picks).toHaveLength(2));
    r.picks[1](null);
    await declined;
    expect(r.last(11)).toEqual({ exit: Exit.failed, message: 'No device was chosen.' });
  });

  it('returns at once with --no-wait and sends in the background', async () => {
    const r = rig();
    await r.line.handle(12, { command: 'send', to: 'Laptop', files, wait: false });
    expect(r.answers[12]).toEqual([{ exit: Exit.done, message: 'Tarvo Sync sends 2 file(s) to Laptop.' }]);
    await vi.waitFor(() => expect(r.engine.sendFile).toHaveBeenCalledTimes(2));
  });
});

describe('the other commands', () => {
  it('lists the devices as a table or as JSON, with the road of their last transfer', async () => {
    const r = rig();
    await r.line.handle(1, { command: 'send', to: 'Laptop', files: [files[0]] });
    await r.line.handle(2, { command: 'devices' });
    expect(r.last(2).output).toBe([
      'NAME    CODE    ID         STATE    ROAD',
      'Laptop  LAP123  HW-LAPTOP  online   direct',
      'Desk    DSK456  HW-DESK    offline  -',
      '',
    ].join('\n'));
    await r.line.handle(3, { command: 'devices', json: true });
    expect(JSON.parse(r.last(3).output!)).toEqual([
      { name: 'Laptop', code: 'LAP123', online: true, road: 'direct', id: 'HW-LAPTOP' },
      { name: 'Desk', code: 'DSK456', online: false, road: null, id: 'HW-DESK' },
    ]);
  });

  it('tells the connection and the transfers in flight', async () => {
    const r = rig();
    r.events.emit('serverStatus', 'connected');
    r.events.emit('progress', 'HW-LAPTOP', 30, 'receiving', { bytes: 3, size: 10 });
    await r.line.handle(1, { command: 'status', json: true });
    expect(JSON.parse(r.last(1).output!)).toEqual({
      connection: { kind: 'server', url: 'ws://hub.example:8080', state: 'connected' },
      transfers: [{ device: 'Laptop', type: 'receiving', percent: 30, bytes: 3, size: 10, road: 'channel' }],
      queued: [],
    });
    await r.line.handle(2, { command: 'status' });
    expect(r.last(2).output).toBe('Server ws://hub.example:8080: connected\nTransfers in flight:\n  receiving Laptop: 30% of 10 bytes (channel)\n');
  });

  it('sends the clipboard text to the named device, or to every online one', async () => {
    const r = rig({ online: ['HW-LAPTOP', 'HW-DESK'] });
    await r.line.handle(1, { command: 'clipboard-send', to: 'DSK456' });
    expect(r.sendClipboardText.mock.calls).toEqual([['HW-DESK', 'copied words']]);
    await r.line.handle(2, { command: 'clipboard-send' });
    expect(r.last(2)).toEqual({ exit: Exit.done, message: 'Clipboard text sent to Laptop, Desk.' });
    await r.line.handle(3, { command: 'clipboard-send', to: 'nobody' });
    expect(r.last(3)).toMatchObject({ exit: Exit.unknownDevice });
  });

  it('answers an unknown command with a failure', async () => {
    const r = rig();
    await r.line.handle(1, { command: 'dance' });
    expect(r.last(1)).toEqual({ exit: Exit.failed, message: 'This Tarvo Sync does not know the command "dance".' });
  });
});

describe('resolveDevice', () => {
  const listed = (id: string, name: string, code: string): ListedDevice => ({ id, name, code, online: true, road: null });
  const devices = [listed('HW-1', 'Office', 'AAA111'), listed('HW-2', 'office', 'BBB222'), listed('HW-3', 'Home', '')];
  it.each([
    ['HW-2', 'HW-2'], ['hw-2', 'HW-2'], ['bbb222', 'HW-2'], ['Home', 'HW-3'], ['home', 'HW-3'],
    ['Office', undefined], // two devices answer to it: the code must decide
    ['', undefined], ['Garage', undefined],
  ])('%s is %s', (target, id) => {
    expect(resolveDevice(target, devices, (device) => [device.name])?.id).toBe(id);
  });
});
