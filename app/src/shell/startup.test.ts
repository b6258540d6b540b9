import { afterEach, describe, expect, it, vi } from 'vitest';
import { memoryStorage } from '@engine';
import type { EngineCallbacks } from './startup';
import { startApplication } from './startup';

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function rig(stored: Record<string, string> = {}) {
  const steps: string[] = [];
  let details = { id: '', name: '', hardwareId: '' };
  const engine = {
    connect: vi.fn((url: string, code: string) => steps.push(`connect ${url || '(default)'} ${code}`)),
    getMyDetails: () => details,
    listen: vi.fn((callbacks: object) => steps.push(`callbacks ${Object.keys(callbacks).length}`)),
    onAutoRepairRequest: undefined as unknown,
    onPairingChanged: undefined as unknown,
  };
  const callbacks = Object.fromEntries(
    ['onDevicesChanged', 'onProgress', 'onFileReceived', 'onServerStatus', 'onPairRequestReceived', 'onPairResponseReceived',
      'onErrorCallback', 'onClipboardReceived', 'onDelivered', 'onTransferEnded', 'onAutoRepairRequest', 'onPairingChanged'].map((name) => [name, vi.fn()]),
  ) as unknown as EngineCallbacks;
  const deps = {
    engine: engine as never,
    host: { createDeviceFolder: vi.fn(async (folder: string) => { steps.push(`create ${folder}`); return null; }) },
    storage: memoryStorage(stored),
    timers: {
      setTimeout: (run: () => void, ms: number) => setTimeout(run, ms),
      clearTimeout: (h: unknown) => clearTimeout(h as number),
      setInterval: (run: () => void, ms: number) => setInterval(run, ms),
      clearInterval: (h: unknown) => clearInterval(h as number),
    },
    checkForUpdates: vi.fn(() => steps.push('update check')),
    setMyDetails: vi.fn(),
    callbacks,
    refresh: vi.fn(() => steps.push('refresh')),
    installListeners: vi.fn(() => { steps.push('listeners'); return () => steps.push('listeners removed'); }),
  };
  return { deps, engine, steps, callbacks, know: (d: typeof details) => { details = d; } };
}

describe('start-up', () => {
  it('runs its steps in order, polls the identity until complete, refreshes every 3 s, and tears down', () => {
    vi.useFakeTimers();
    const test = rig({ sync_company_code: 'OLD-GROUP' });
    const stop = startApplication(test.deps);
    expect(test.steps).toEqual(['connect (default) OLD-GROUP', 'create SharedGroup', 'callbacks 10', 'refresh', 'listeners']);
    expect(test.engine.onAutoRepairRequest).toBe(test.callbacks.onAutoRepairRequest);
    expect(test.engine.onPairingChanged).toBe(test.callbacks.onPairingChanged);

    vi.advanceTimersByTime(400);
    test.know({ id: 'AB12CD', name: 'Desk', hardwareId: '' });
    vi.advanceTimersByTime(200);
    expect(test.deps.setMyDetails).not.toHaveBeenCalled();
    test.know({ id: 'AB12CD', name: 'Desk', hardwareId: 'HW0001' });
    vi.advanceTimersByTime(1400);
    expect(test.deps.setMyDetails).toHaveBeenCalledTimes(1);
    expect(test.steps.slice(5)).toEqual(['update check']);
    vi.advanceTimersByTime(1000);
    expect(test.steps.slice(6)).toEqual(['refresh']);

    stop();
    vi.advanceTimersByTime(10000);
    expect(test.steps.slice(7)).toEqual(['listeners removed']);
    expect(test.engine.onAutoRepairRequest).toBeUndefined();
    expect(test.engine.onPairingChanged).toBeUndefined();
  });

  it('connects with the stored server URL and main code', () => {
    const test = rig({ sync_server_url: 'ws://mine.test', sync_main_code: 'TEAM', sync_company_code: 'OLD' });
    startApplication(test.deps)();
    expect(test.engine.connect).toHaveBeenCalledWith('ws://mine.test', 'TEAM');
  });
});
