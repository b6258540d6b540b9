import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DeviceSettingsMap } from '@engine';
import { broadcastToSharedGroup } from './broadcast';
import { device, fakeEngine, settingsStorage } from './fakes';

afterEach(() => vi.restoreAllMocks());

function rig(settings: DeviceSettingsMap, devices = [device('A'), device('B'), device('C', false)], language: 'en' | 'ar' = 'en', kept?: string) {
  const engine = fakeEngine();
  const steps: string[] = [];
  const deps = {
    engine,
    host: {
      copyFileLocally: vi.fn(async (path: string, folder: string, name: string) => {
        steps.push(`copy ${path} ${folder} ${name}`);
        return `/sync/${folder}/${kept ?? name}`;
      }),
    },
    storage: settingsStorage(settings),
    devices: () => devices,
    language: () => language,
    showAlert: vi.fn((title: string) => void steps.push(`alert ${title}`)),
    showToast: vi.fn((name: string, decision: string, ms: number) => void steps.push(`toast ${name} ${decision} ${ms}`)),
    setTimeout: vi.fn((run: () => void, ms: number) => { steps.push(`later ${ms}`); run(); }),
    refresh: () => steps.push('refresh'),
  };
  engine.sendFile.mockImplementation(async (key, sent, folder) => {
    const { name, path } = sent as { name: string; path?: string };
    steps.push(`send ${key} ${name} ${folder}${path ? ` from ${path}` : ''}`);
  });
  return { deps, steps, engine };
}

const file = { name: 'plan.pdf', size: 7, path: '/home/me/plan.pdf' };

describe('the shared group broadcast', () => {
  it('copies the file into the group folder and sends it to the online members that take files', async () => {
    const r = rig({
      A: { includeInSharedGroup: true },
      B: { includeInSharedGroup: true, syncMode: 'receive_only' },
      C: { includeInSharedGroup: true },
    }, [device('A'), device('B'), device('C', false), device('D')]);
    await broadcastToSharedGroup(r.deps, file);
    // The members get the copy kept here, so no further copy is made for each of them.
    expect(r.steps).toEqual([
      'copy /home/me/plan.pdf SharedGroup plan.pdf', 'send A plan.pdf SharedGroup from /sync/SharedGroup/plan.pdf',
      'toast plan.pdf accept 3000', 'later 1000', 'refresh',
    ]);
    expect(r.engine.recent).toEqual(new Set(['SharedGroup:plan.pdf:7']));
  });

  it('marks a copy kept under a numbered name and sends it under that name, so it is not broadcast again', async () => {
    const r = rig({ A: { includeInSharedGroup: true } }, [device('A')], 'en', 'plan (2).pdf');
    await broadcastToSharedGroup(r.deps, file);
    expect(r.steps[1]).toBe('send A plan (2).pdf SharedGroup from /sync/SharedGroup/plan (2).pdf');
    expect(r.engine.recent).toEqual(new Set(['SharedGroup:plan.pdf:7', 'SharedGroup:plan (2).pdf:7']));
  });

  it.each([
    ['no device is online', {}, [device('A', false)], 'No Online Devices'],
    ['no online device is a member', { A: { includeInSharedGroup: true } }, [device('A', false), device('B')], 'No Group Devices Configured'],
  ] as [string, DeviceSettingsMap, ReturnType<typeof device>[], string][])('alerts and sends nothing when %s', async (_, settings, devices, title) => {
    const r = rig(settings, devices);
    await broadcastToSharedGroup(r.deps, file);
    expect(r.steps).toEqual([`alert ${title}`]);
    expect(r.engine.recent).toEqual(new Set());
  });

  it('goes on when the local copy fails, and makes none for a picked file', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const r = rig({ A: { includeInSharedGroup: true } });
    r.deps.host.copyFileLocally.mockRejectedValueOnce('Access is denied. (os error 5)');
    await broadcastToSharedGroup(r.deps, file);
    await broadcastToSharedGroup(r.deps, { name: 'picked.txt', size: 1, type: 'text/plain', stream: () => new ReadableStream() });
    expect(r.steps.filter((s) => s.startsWith('send') || s.startsWith('copy')))
      .toEqual(['send A plan.pdf SharedGroup from /home/me/plan.pdf', 'send A picked.txt SharedGroup']);
    expect(console.error).toHaveBeenCalledWith('Failed to copy group file locally', 'Access is denied. (os error 5)');
  });
});
