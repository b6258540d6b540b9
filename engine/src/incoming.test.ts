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
// `storedAs` names the file the host stores under (a numbered name when the name is taken).
function receiver({ stored = {} as Record<string, string>, storedAs = (name: string) => name } = {}) {
  const saves: { tempId: string; fileName: string; bytes: number; isLast: boolean; replace?: unknown }[] = [];
  const deleted: string[] = [];
  const deletedFiles: string[] = [];
  const host = {
    saveFileChunk: vi.fn(async (a: { tempId: string; fileName: string; chunk: Uint8Array; isLast: boolean; replace?: unknown }) => {
      saves.push({ tempId: a.tempId, fileName: a.fileName, bytes: a.chunk.length, isLast: a.isLast, ...(a.replace ? { replace: a.replace } : {}) });
      return a.isLast ? `/sync/Folder/${storedAs(a.fileName)}` : 'Chunk saved';
    }),
    deleteTempFile: vi.fn(async (tempId: string) => { deleted.push(tempId); return null; }),
    deleteFile: vi.fn(async (folder: string, name: string) => { deletedFiles.push(`${folder}/${name}`); return null; }),
  } as unknown as HostCommands;
  const recent: string[] = [];
  const engine = {
    getPairedDevices: () => new Map([['HWAAAA', 'A'], ['HWEVIL', 'Evil']]),
    getDeviceFolderOrPath: (key: string) => key,
    addToRecentlyProcessed: (key: string) => void recent.push(key),
    onProgress: () => {},
    onFileReceived: vi.fn(),
  } as unknown as SyncEngine;
  const storage = memoryStorage(stored);
  const incoming = new IncomingTransfers(engine, host, storage);
  const text = (key: string, message: object) => incoming.handleChannelMessage(key, JSON.stringify(message));
  /** One whole file of four bytes from partner A. */
  const receive = async (name: string, tempId = 'FILE0001') => {
    text('HWAAAA', { type: 'meta', tempId, name, size: 4, mime: '' });
    incoming.handleChannelMessage('HWAAAA', new Uint8Array([1, 2, 3, 4]).buffer);
    text('HWAAAA', { type: 'done', tempId });
    await vi.waitFor(() => expect(engine.onFileReceived).toHaveBeenCalled());
  };
  return { incoming, text, receive, saves, deleted, deletedFiles, engine, recent, storage };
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

describe('a finished file', () => {
  it('is marked under the name it was stored under, so that the scanner does not send a numbered copy back', async () => {
    const r = receiver({ storedAs: (name) => name.replace('.txt', ' (2).txt') });
    await r.receive('notes.txt');
    expect(r.recent).toEqual(['HWAAAA:notes.txt:4', 'HWAAAA:notes (2).txt:4']);
  });

  it('replaces the copy last exchanged under its name: the host is told how that copy looked', async () => {
    const versions = JSON.stringify({ hwaaaa: { 'notes.txt': [3, 1700000000] }, other: { 'plan.txt': [1, 2] } });
    const r = receiver({ stored: { sync_synced_versions: versions } });
    await r.receive('notes.txt');
    await r.receive('plan.txt', 'FILE0002');
    expect(r.saves.filter((save) => save.isLast).map(({ fileName, replace }) => [fileName, replace])).toEqual([
      ['notes.txt', { size: 3, modified: 1700000000 }],
      ['plan.txt', undefined], // never exchanged in this folder: a numbered name if taken
    ]);
    // The record of the replaced version is gone; the scanner records the new one when it sees it.
    expect(JSON.parse(r.storage.getItem('sync_synced_versions')!)).toEqual({ other: { 'plan.txt': [1, 2] } });
  });

  it.each(['.versions', '.TEMP'])('may not be named %s, the folder of the program\'s own files', (name) => {
    const r = receiver();
    r.text('HWAAAA', { type: 'meta', tempId: 'FILE0001', name, size: 4, mime: '' });
    expect(r.incoming.activeIncomingTransfers.size).toBe(0);
  });
});

describe('a deletion notice', () => {
  it('is remembered as carried out, so that the scanner does not announce it again', async () => {
    const r = receiver();
    r.text('HWAAAA', { type: 'delete_file', name: 'old.txt' });
    r.text('HWAAAA', { type: 'delete_file', name: 'plan.txt', targetFolder: 'SharedGroup' });
    await vi.waitFor(() => expect(r.deletedFiles).toHaveLength(2));
    expect(r.recent).toEqual(['hwaaaa:old.txt:deleted', 'sharedgroup:plan.txt:deleted']);
  });
});
