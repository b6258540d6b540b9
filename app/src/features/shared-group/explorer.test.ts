import { afterEach, describe, expect, it, vi } from 'vitest';
import type { DeviceSettingsMap } from '@engine';
import {
  confirmDeleteFile, copyPath, fileCategory, folderView, formatFileSize, formatFileTime, leafName, listedFiles, parentFolder, pathSteps,
} from './explorer';
import { device, entry, fakeEngine, settingsStorage } from '../../shared/policy/fakes';

afterEach(() => vi.restoreAllMocks());

describe('formatting', () => {
  it.each([
    [0, '0 B'], [1023, '1023 B'], [1024, '1 KB'], [1536, '1.5 KB'], [1048575, '1024 KB'], [1024 ** 3, '1 GB'],
    [5368709120, '5 GB'], [1024 ** 4, '1024 GB'],
  ])('%d bytes read %s', (bytes, text) => expect(formatFileSize(bytes)).toBe(text));

  it('writes local times with padded parts, and nothing for 0', () => {
    const local = new Date(2025, 2, 7, 9, 5, 30);
    expect(formatFileTime(local.getTime() / 1000)).toBe('2025-03-07 09:05');
    expect(formatFileTime(new Date(2024, 11, 31, 23, 59).getTime() / 1000)).toBe('2024-12-31 23:59');
    expect(formatFileTime(0)).toBe('');
  });

  it('gives each file type its category', () => {
    expect(['image', 'book', 'document', 'video', 'audio', 'other'].map(fileCategory)).toEqual(['image', 'book', 'document', 'video', 'other', 'other']);
  });
});

describe('the group file list', () => {
  it('lists group files in any folder case whose name contains the search, without regard to case', () => {
    const files = [entry('sharedgroup', 'report.pdf', 1), entry('SharedGroup', 'notes.txt', 1), entry('Laptop', 'report.pdf', 1)];
    expect(listedFiles(files, 'PDF').map((f) => `${f.device_folder}/${f.name}`)).toEqual(['sharedgroup/report.pdf']);
    expect(listedFiles(files, '').map((f) => f.name)).toEqual(['report.pdf', 'notes.txt']);
    expect(listedFiles(files, 'sharedgroup')).toEqual([]);
  });
});

describe('the folder view', () => {
  const tree = [
    entry('SharedGroup', 'top.txt', 1),
    entry('SharedGroup', 'Album/رحلة/شاطئ.jpg', 10),
    entry('SharedGroup', 'Album/رحلة/ليل.jpg', 20),
    entry('SharedGroup', 'Album/cover.png', 5),
    entry('SharedGroup', 'Album/🎵 Music/曲.mp3', 7),
    entry('SharedGroup', 'album2/x', 3),
    entry('SharedGroup', 'Album 10/y', 2),
    entry('SharedGroup', 'Album 9/z', 2),
    entry('Laptop', 'Album/other.jpg', 100),
  ];
  const names = (folder: string) => {
    const view = folderView(tree, folder);
    return { at: view.folder, folders: view.folders.map((row) => `${row.name}:${row.files}:${row.bytes}`), files: view.files.map((file) => file.name) };
  };

  it.each([
    ['', '', ['Album:4:42', 'Album 9:1:2', 'Album 10:1:2', 'album2:1:3'], ['top.txt']],
    ['Album', 'Album', ['🎵 Music:1:7', 'رحلة:2:30'], ['Album/cover.png']],
    ['Album/رحلة', 'Album/رحلة', [], ['Album/رحلة/شاطئ.jpg', 'Album/رحلة/ليل.jpg']],
    // A folder that is gone gives way to its nearest ancestor that still holds files.
    ['Album/رحلة/gone/deeper', 'Album/رحلة', [], ['Album/رحلة/شاطئ.jpg', 'Album/رحلة/ليل.jpg']],
    ['Nothing/here', '', ['Album:4:42', 'Album 9:1:2', 'Album 10:1:2', 'album2:1:3'], ['top.txt']],
    // "Album" holds no "Albu" folder although the names begin alike.
    ['Albu', '', ['Album:4:42', 'Album 9:1:2', 'Album 10:1:2', 'album2:1:3'], ['top.txt']],
  ])('at %j shows %j: its subfolders by name with what they hold, then its own group files', (folder, at, folders, files) => {
    expect(names(folder)).toEqual({ at, folders, files });
  });

  it('goes up a level at a time, and names each step of the path bar with the folder it opens', () => {
    expect(['Album/رحلة/曲', 'Album', ''].map(parentFolder)).toEqual(['Album/رحلة', '', '']);
    expect(pathSteps('Album/رحلة/😀')).toEqual([
      { name: 'Album', path: 'Album' }, { name: 'رحلة', path: 'Album/رحلة' }, { name: '😀', path: 'Album/رحلة/😀' },
    ]);
    expect(pathSteps('')).toEqual([]);
    expect(['Album/رحلة/شاطئ.jpg', 'top.txt'].map(leafName)).toEqual(['شاطئ.jpg', 'top.txt']);
  });
});

describe('deleting a group file', () => {
  function rig(settings: DeviceSettingsMap, failure?: string) {
    const engine = fakeEngine();
    const steps: string[] = [];
    const deps = {
      engine,
      host: {
        openFile: vi.fn(async () => null),
        writeClipboardText: vi.fn(async () => null),
        deleteFile: vi.fn(async (folder: string, name: string) => {
          if (failure) throw failure;
          steps.push(`delete ${folder}/${name}`);
          return null;
        }),
      },
      storage: settingsStorage(settings),
      devices: () => [device('A'), device('B'), device('C', false), device('D')],
      language: () => 'en' as const,
      showAlert: (title: string, message: string) => steps.push(`alert ${title}: ${message}`),
      showConfirm: (title: string, message: string, action: () => void) => { steps.push(`confirm ${title}: ${message}`); action(); },
      refresh: () => steps.push('refresh'),
    };
    engine.sendDeleteNotification.mockImplementation(async (key, name, folder) => void steps.push(`notice ${key} ${name} ${folder}`));
    return { deps, steps };
  }

  it('asks, deletes, tells every online member that mirrors deletions once, then refreshes', async () => {
    const r = rig({
      A: { includeInSharedGroup: true },
      B: { includeInSharedGroup: true, syncDelete: false },
      C: { includeInSharedGroup: true },
      D: { includeInSharedGroup: true, syncMode: 'receive_only' },
    });
    confirmDeleteFile(r.deps, 'SharedGroup', 'a.txt');
    await vi.waitFor(() => expect(r.steps.at(-1)).toBe('refresh'));
    expect(r.steps).toEqual([
      'confirm Confirm File Deletion: Are you sure you want to delete a.txt?', 'delete SharedGroup/a.txt',
      'notice A a.txt SharedGroup', 'notice D a.txt SharedGroup', 'refresh',
    ]);
    // Remembered as announced: the refresh that follows does not announce it a second time.
    expect(r.deps.engine.isRecentlyProcessed('sharedgroup:a.txt:deleted')).toBe(true);
  });

  it('tells no device that is not a member of the shared group', async () => {
    const r = rig({ A: { includeInSharedGroup: false } });
    confirmDeleteFile(r.deps, 'SharedGroup', 'a.txt');
    await vi.waitFor(() => expect(r.steps.at(-1)).toBe('refresh'));
    expect(r.steps.filter((step) => step.startsWith('notice'))).toEqual([]);
  });

  it('shows a refused deletion and sends nothing', async () => {
    const r = rig({}, 'Access is denied. (os error 5)');
    confirmDeleteFile(r.deps, 'SharedGroup', 'a.txt');
    await vi.waitFor(() => expect(r.steps.at(-1)).toMatch(/^alert/));
    expect(r.steps.slice(1)).toEqual(['alert Error: Access is denied. (os error 5)']);
  });
});

describe('copying a path', () => {
  it.each([
    ['the page may write the clipboard', { writeText: vi.fn(async () => {}) }, 'page'],
    ['the page refuses', { writeText: vi.fn(async () => { throw new DOMException('Write permission denied.', 'NotAllowedError'); }) }, 'host'],
    ['the page has no clipboard', undefined, 'host'],
  ] as const)('reaches the system clipboard when %s', async (_, page, through) => {
    const host = { writeClipboardText: vi.fn(async () => null) };
    await copyPath({ host } as never, '/sync/SharedGroup/a b.txt', page);
    expect(host.writeClipboardText.mock.calls).toEqual(through === 'host' ? [['/sync/SharedGroup/a b.txt']] : []);
    if (page) expect(page.writeText).toHaveBeenCalledWith('/sync/SharedGroup/a b.txt');
  });
});
