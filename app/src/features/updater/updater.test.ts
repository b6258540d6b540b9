import { afterEach, describe, expect, it, vi } from 'vitest';
import { createUpdater, offeredUpdate, sizeText, updateAlertText, type UpdaterDeps } from './updater';
import { isNewerVersion } from './version';

afterEach(() => vi.restoreAllMocks());

describe('version comparison against 1.3.0', () => {
  it.each([
    ['1.3', '1.3.0', false],
    ['1.3.0', '1.3.0', false],
    ['1.2.9', '1.3.0', false],
    ['1.3.1', '1.3.0', true],
    ['2', '1.3.0', true],
    ['1.10.0', '1.9.9', true],
    ['1.9.9', '1.10.0', false],
    ['1..1', '1.0.0', true],
    ['1.x.1', '1.0.1', false],
  ])('%s is newer than %s: %s', (candidate, current, expected) => {
    expect(isNewerVersion(candidate, current)).toBe(expected);
  });
});

describe('the release document', () => {
  it.each([
    [{ activeRelease: { version: '1.4.0', release_notes: 'a\nb', size_bytes: 5 * 1048576 } },
      { version: '1.4.0', releaseNotes: 'a\nb', sizeBytes: 5 * 1048576 }],
    [{ activeRelease: { version: '1.4.0' }, other: 1 }, { version: '1.4.0', releaseNotes: '', sizeBytes: 0 }],
    [{ activeRelease: { release_notes: 'no version' } }, null],
    [{ activeRelease: { version: '1.3' } }, null],
    [{}, null],
    [[], null],
    ['1.4.0', null],
  ])('%j offers %j', (document, expected) => {
    expect(offeredUpdate(document, '1.3.0')).toEqual(expected);
  });

  it.each([[5 * 1048576, '5.0 MB'], [0, '0.0 MB'], [1572864, '1.5 MB']])('%i bytes show as %s', (bytes, text) => {
    expect(sizeText(bytes)).toBe(text);
  });
});

/** A response whose body delivers `pieces` one by one. */
function response(pieces: number[], { status = 200, contentLength = true } = {}) {
  const headers = new Headers();
  if (contentLength) headers.set('content-length', String(pieces.reduce((a, b) => a + b, 0)));
  let index = 0;
  const body = new ReadableStream<Uint8Array>({
    pull(controller) {
      if (index < pieces.length) controller.enqueue(new Uint8Array(pieces[index++]).fill(7));
      else controller.close();
    },
  });
  return { ok: status >= 200 && status < 300, status, headers, body, json: async () => ({}) };
}

function rig(answer: () => Promise<ReturnType<typeof response>> | ReturnType<typeof response>) {
  const events: string[] = [];
  const progress: (number | null)[] = [];
  const host = {
    saveFileChunk: vi.fn(async (a: { tempId: string; fileName: string; chunk: Uint8Array; isFirst: boolean; isLast: boolean; deviceFolder: string }) => {
      events.push(`write ${a.chunk.length} first=${a.isFirst} last=${a.isLast} at ${progress[progress.length - 1]}`);
      return `/sync/${a.deviceFolder}/${a.fileName}`;
    }),
    deleteTempFile: vi.fn(async (tempId: string) => { events.push(`delete ${tempId}`); return null; }),
    installAndExit: vi.fn(async (path: string): Promise<null> => { events.push(`install ${path}`); throw "The installer's signature failed verification"; }),
  };
  const deps: UpdaterDeps = {
    fetch: vi.fn(async (url: string) => { events.push(`GET ${url}`); return answer(); }) as never,
    settings: async () => ({ updateBaseUrl: 'http://updates', version: '1.3.0' }),
    host,
    sleep: async (ms) => { events.push(`sleep ${ms}`); },
    setUpdateInfo: vi.fn(),
    setProgress: (percent) => progress.push(percent),
    alert: (kind, error) => events.push(`alert ${kind}${error ? `: ${error}` : ''}`),
    random: () => 0.5,
  };
  vi.spyOn(console, 'error').mockImplementation(() => {});
  return { updater: createUpdater(deps), deps, host, events, progress };
}

const info = { version: '1.4.0', releaseNotes: '', sizeBytes: 0 };

describe('download and install', () => {
  it('with Content-Length, writes each piece before reading on and reaches 100 only after the last write', async () => {
    const r = rig(() => response([300, 300, 400]));
    await r.updater.downloadAndInstall(info);
    expect(r.events).toEqual([
      'GET http://updates/download',
      'write 300 first=true last=false at 30',
      'write 300 first=false last=false at 60',
      'write 400 first=false last=false at 99',
      'write 0 first=false last=true at 99',
      'sleep 800',
      'install /sync/Updates/TarvoSync_v1.4.0_Installer.run',
      "alert installFailed: The installer's signature failed verification",
    ]);
    expect(r.progress).toEqual([0, 30, 60, 99, 100, null]);
    expect(r.host.saveFileChunk.mock.calls[0][0].tempId).toMatch(/^[0-9a-z]{9}$/);
  });

  it('without Content-Length stays at 0 until the end; an empty body makes the final call the first', async () => {
    const r = rig(() => response([10, 20], { contentLength: false }));
    await r.updater.downloadAndInstall(info);
    expect(r.progress.slice(0, 2)).toEqual([0, 100]);

    const empty = rig(() => response([], { contentLength: false }));
    await empty.updater.downloadAndInstall(info);
    expect(empty.events.filter((e) => e.startsWith('write'))).toEqual(['write 0 first=false last=true at 0']);
    expect(empty.events.at(-1)).toMatch(/^alert installFailed/);
  });

  it.each([
    ['a failure status', () => response([5], { status: 404 }), false],
    ['a network failure', () => Promise.reject(new TypeError('Failed to fetch')), false],
    ['a body without a stream', () => ({ ...response([5]), body: null }), false],
    ['a piece the host cannot write', () => response([5, 5]), true],
  ])('%s shows the download alert and removes what was written', async (_what, answer, wrote) => {
    const r = rig(answer as never);
    if (wrote) r.host.saveFileChunk.mockImplementationOnce(async () => '').mockRejectedValueOnce('No space left on device (os error 28)');
    await r.updater.downloadAndInstall(info);
    expect(r.events.filter((e) => e.startsWith('delete') || e.startsWith('alert') || e.startsWith('install'))).toEqual(
      wrote ? ['delete iiiiiiiii', 'alert downloadFailed'] : ['alert downloadFailed']);
    expect(r.progress.at(-1)).toBeNull();
    expect(r.updater.downloading).toBe(false);
  });

  it('does nothing without an offer or while a download runs', async () => {
    let release!: (value: ReturnType<typeof response>) => void;
    const r = rig(() => new Promise((resolve) => { release = resolve; }));
    await r.updater.downloadAndInstall(null);
    const first = r.updater.downloadAndInstall(info);
    await r.updater.downloadAndInstall(info);
    release(response([1]));
    await first;
    expect(r.events.filter((e) => e.startsWith('GET'))).toEqual(['GET http://updates/download']);
  });
});

describe('the check', () => {
  it.each([
    ['a newer release', { ok: true, json: async () => ({ activeRelease: { version: '1.3.1' } }) }, true, false],
    ['the same release', { ok: true, json: async () => ({ activeRelease: { version: '1.3' } }) }, false, false],
    ['a failure status', { ok: false, json: async () => ({ activeRelease: { version: '9' } }) }, false, false],
    ['a body that is not JSON', { ok: true, json: async () => { throw new SyntaxError('Unexpected token'); } }, false, true],
  ])('after %s offers: %s, logs: %s', async (_what, answer, offers, logs) => {
    const r = rig(() => answer as never);
    await r.updater.check();
    expect(r.deps.setUpdateInfo).toHaveBeenCalledTimes(offers ? 1 : 0);
    expect(console.error).toHaveBeenCalledTimes(logs ? 1 : 0);
    expect(r.events.filter((e) => e.startsWith('alert'))).toEqual([]);
  });

  it('names the host error in the installation alert, in both languages', () => {
    expect(updateAlertText('installFailed', 'en', 'bad signature').message).toBe('Failed to launch installer: bad signature');
    expect(updateAlertText('installFailed', 'ar', 'x')).toEqual({ title: 'خطأ في التثبيت', message: 'فشل تشغيل ملف التثبيت: x' });
  });
});
