import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { SyncEngine } from './engine';
import type { HostCommands } from './host/commands';
import { IncomingTransfers } from './incoming';
import { memoryStorage } from './seams';

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

// Two paired partners share one receiver; each must only ever touch its own transfers.
function receiver() {
  const saves: { tempId: string; fileName: string; bytes: number; isLast: boolean }[] = [];
  const deleted: string[] = [];
  const host = {
    saveFileChunk: vi.fn(async (a: { tempId: string; fileName: string; chunk: Uint8Array; isLast: boolean }) => {
      saves.push({ tempId: a.tempId, fileName: a.fileName, bytes: a.chunk.length, isLast: a.isLast });
      return a.isLast ? `/sync/${a.fileName}` : 'Chunk saved';
    }),
    deleteTempFile: vi.fn(async (tempId: string) => { deleted.push(tempId); return null; }),
  } as unknown as HostCommands;
  const engine = {
    getPairedDevices: () => new Map([['HWAAAA', 'A'], ['HWEVIL', 'Evil']]),
    getDeviceFolderOrPath: (key: string) => key,
    addToRecentlyProcessed: () => {},
    onProgress: () => {},
    onFileReceived: vi.fn(),
  } as unknown as SyncEngine;
  const incoming = new IncomingTransfers(engine, host, memoryStorage());
  const text = (key: string, message: object) => incoming.handleChannelMessage(key, JSON.stringify(message));
  return { incoming, text, saves, deleted, engine };
}

describe('transfers of different partners', () => {
  it('a partner cannot take over, finish or abort another partner\'s transfer by its identifier', async () => {
    const r = receiver();
    r.text('HWAAAA', { type: 'meta', tempId: 'SAME0001', name: 'a.txt', size: 4, mime: '' });
    r.text('HWEVIL', { type: 'meta', tempId: 'SAME0001', name: 'evil.txt', size: 4, mime: '' });
    r.text('HWEVIL', { type: 'abort', tempId: 'SAME0001' });
    r.text('HWEVIL', { type: 'done', tempId: 'SAME0001' });
    r.incoming.handleChannelMessage('HWEVIL', new Uint8Array([9, 9]).buffer);
    r.incoming.handleChannelMessage('HWAAAA', new Uint8Array([1, 2, 3, 4]).buffer);
    r.text('HWAAAA', { type: 'done', tempId: 'SAME0001' });
    await vi.waitFor(() => expect(r.engine.onFileReceived).toHaveBeenCalled());

    expect(r.saves).toEqual([
      { tempId: 'SAME0001', fileName: 'a.txt', bytes: 4, isLast: false },
      { tempId: 'SAME0001', fileName: 'a.txt', bytes: 0, isLast: true },
    ]);
    expect(r.deleted).toEqual([]);
  });
});
