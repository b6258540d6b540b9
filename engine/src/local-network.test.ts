import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { HEARTBEAT_INTERVAL_MS, HEARTBEAT_TIMEOUT_MS, MessageType, RECONNECT_DELAY_MS } from './protocol';
import type { LocalNetworkLink, LocalNetworkState } from './local-network';
import { announcePeers, joined, makeEngine, settle } from './testing/fakes';

beforeEach(() => {
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/** The host's side: it elects among `hubs` in order and names the next one when told to skip. */
function fakeLocalNetwork(...hubs: string[]) {
  const listeners: ((state: LocalNetworkState) => void)[] = [];
  const calls: string[] = [];
  let serving = 0;
  const state = (): LocalNetworkState => ({ on: true, available: true, url: hubs[serving] ?? '', hub: `hub-${serving}` });
  const link: LocalNetworkLink = {
    setEnabled: async (on) => {
      calls.push(on ? 'on' : 'off');
      return on ? state() : { on: false, available: false, url: '', hub: '' };
    },
    skip: (hub) => {
      calls.push(`skip ${hub}`);
      if (hub !== `hub-${serving}`) return;
      serving++;
      queueMicrotask(() => listeners.forEach((listener) => listener(state())));
    },
    onChange: (listener) => void listeners.push(listener),
  };
  return { link, calls };
}

async function localEngine(...hubs: string[]) {
  const local = fakeLocalNetwork(...hubs);
  const test = makeEngine({ deps: { defaultServerUrl: Promise.resolve(''), localNetwork: local.link } });
  await settle();
  test.engine.connect('', 'GROUP-1');
  await settle();
  return { ...test, local };
}

describe('the local network as the built-in default server', () => {
  it('follows the hub the host names, and the next one when a hub refuses or drops the connection', async () => {
    const test = await localEngine('ws://10.0.0.5:4001/', 'ws://10.0.0.6:4002/', 'ws://10.0.0.7:4003/');
    expect(test.local.calls).toEqual(['on']);
    expect(test.socket().url).toBe('ws://10.0.0.5:4001/');

    // Refused: closed before it opened.
    test.socket().drop();
    await settle();
    expect(test.local.calls).toContain('skip hub-0');
    expect(test.socket().url).toBe('ws://10.0.0.6:4002/');

    // Dropped after joining: presence comes back through the usual join on the next hub.
    test.socket().accept();
    await joined(test.socket());
    expect(test.socket().sentOfType(MessageType.join)).not.toHaveLength(0);
    test.socket().drop();
    await settle();
    expect(test.local.calls).toContain('skip hub-1');
    const next = test.socket();
    expect(next.url).toBe('ws://10.0.0.7:4003/');
    next.accept();
    await joined(next);
    expect(next.sentOfType(MessageType.join)).not.toHaveLength(0);

    // The retry of the closed connections leaves the open one alone.
    vi.advanceTimersByTime(RECONNECT_DELAY_MS + 1);
    expect(test.socket()).toBe(next);
    expect(test.sockets).toHaveLength(3);
  });

  it('sends heartbeats to the hub and gives up on one that stops answering them', async () => {
    const test = await localEngine('ws://10.0.0.5:4001/', 'ws://10.0.0.6:4002/');
    const first = test.socket();
    first.accept();
    const beats = () => first.sentOfType(MessageType.heartbeat).length;
    expect(beats()).toBe(1);
    // Answered: the connection stays, however long.
    for (let i = 0; i < 5; i++) {
      first.deliver({ type: MessageType.heartbeat });
      vi.advanceTimersByTime(HEARTBEAT_INTERVAL_MS);
    }
    expect(beats()).toBe(6);
    expect(test.socket()).toBe(first);

    // Silent: given up on within the timeout and a beat, and the next hub serves.
    vi.advanceTimersByTime(HEARTBEAT_TIMEOUT_MS + HEARTBEAT_INTERVAL_MS);
    await settle();
    expect(test.local.calls).toContain('skip hub-0');
    expect(test.socket().url).toBe('ws://10.0.0.6:4002/');
    const sentBefore = first.frames.length;
    vi.advanceTimersByTime(HEARTBEAT_INTERVAL_MS * 3);
    expect(first.frames).toHaveLength(sentBefore);
  });

  it('counts the computers of the group on the hub, this one included', async () => {
    const test = await localEngine('ws://10.0.0.5:4001/');
    test.socket().accept();
    announcePeers(test.socket(), ['Desk', test.engine.myId, 'HW-DESK'], ['Laptop', 'CODE22', 'HW-LAPTOP']);
    await settle();
    expect(test.engine.localNetworkStatus()).toEqual({ on: true, available: true, computers: 2 });
  });

  it('turns off for a typed server URL, which is used as it is, and back on when the field is emptied', async () => {
    const test = await localEngine('ws://10.0.0.5:4001/');
    test.engine.connect('ws://typed.test', '');
    await settle();
    expect(test.local.calls).toEqual(['on', 'off']);
    expect(test.socket().url).toBe('ws://typed.test');
    expect(test.engine.localNetworkStatus().on).toBe(false);
    // Its connection closing skips no hub.
    test.socket().drop();
    await settle();
    expect(test.local.calls).toEqual(['on', 'off']);

    test.engine.connect('', '');
    await settle();
    expect(test.local.calls).toEqual(['on', 'off', 'on']);
    expect(test.socket().url).toBe('ws://10.0.0.5:4001/');
  });

  it('leaves the local network off while a server URL is built in', async () => {
    const local = fakeLocalNetwork('ws://10.0.0.5:4001/');
    const test = makeEngine({ deps: { defaultServerUrl: Promise.resolve('ws://built-in.test'), localNetwork: local.link } });
    test.engine.connect('', 'G');
    await settle();
    expect(test.socket().url).toBe('ws://built-in.test');
    expect(local.calls).toEqual([]);
  });
});
