import { describe, expect, it } from 'vitest';
import { isAcceptedPath } from './channel-messages';

const deep = (levels: number) => Array.from({ length: levels }, (_, i) => `d${i}`).join('/');

describe('isAcceptedPath', () => {
  it.each([
    ['plain top-level name', 'report.pdf'],
    ['three levels', 'photos/2024/beach.jpg'],
    ['Arabic', 'مستندات/تقارير/ملف.txt'],
    ['Japanese', '写真/旅行/京都.jpg'],
    ['accents', 'Élodie/café/résumé.docx'],
    ['emoji', '🎵/playlist 🎶.m3u'],
    ['the ignore file at the top', '.tarvoignore'],
    ['64 levels', deep(64)],
    ['a name of 255 bytes', `a/${'x'.repeat(255)}`],
    ['a name of 255 bytes in two-byte letters', `a/${'ع'.repeat(127)}x`],
  ])('takes %s', (_, path) => {
    expect(isAcceptedPath(path)).toBe(true);
  });

  it.each([
    ['a parent step', '../x'],
    ['a parent step inside', 'a/../../b'],
    ['a current-folder step', 'a/./b'],
    ['an absolute path', '/etc/x'],
    ['an empty part', 'a//b'],
    ['a trailing separator', 'a/b/'],
    ['an empty path', ''],
    ['a backslash inside a part', 'a/b\\c'],
    ['a colon', 'a/c:x'],
    ['a NUL byte', 'a/b\0c'],
    ['a dot-leading top', '.hidden/x'],
    ['a dot-leading file below the top', 'project/.gitignore'],
    ['a dot-leading folder below the top', 'docs/.hidden/payload.bin'],
    ['the ignore file\'s name below the top', 'docs/.tarvoignore'],
    ['the ignore file\'s name as a folder', '.tarvoignore/x'],
    ['another dot-leading name at the top', '.gitignore'],
    ['the temporary folder below the top', 'a/.temp/x'],
    ['the versions folder below the top', 'a/.versions/x'],
    ['a part of 300 bytes', `a/${'x'.repeat(300)}`],
    ['a part of 256 bytes in two-byte letters', `a/${'ع'.repeat(128)}`],
    ['65 levels', deep(65)],
    ['70 levels', deep(70)],
    ['more than 4096 bytes', Array.from({ length: 20 }, () => 'y'.repeat(250)).join('/')],
    ['not a string', 42],
  ])('refuses %s', (_, path) => {
    expect(isAcceptedPath(path)).toBe(false);
  });
});
