import { describe, expect, it } from 'vitest';
import { isIgnored, parseIgnore } from './ignore';

describe('ignore patterns', () => {
  const cases: [string, string, boolean][] = [
    // "*" and "?" stay within one name; an unanchored pattern matches at any level.
    ['*.tmp', 'a.tmp', true],
    ['*.tmp', 'deep/er/a.tmp', true],
    ['*.tmp', 'a.tmp.txt', false],
    ['file?.txt', 'file1.txt', true],
    ['file?.txt', 'file10.txt', false],
    ['a*b', 'a/b', false],
    // A leading "/" (or a "/" inside) anchors to the top.
    ['/build', 'build/out.o', true],
    ['/build', 'src/build/out.o', false],
    ['docs/*.md', 'docs/a.md', true],
    ['docs/*.md', 'x/docs/a.md', false],
    ['docs/*.md', 'docs/sub/a.md', false],
    // "**" crosses folders.
    ['**/cache', 'cache/x', true],
    ['**/cache', 'a/b/cache/x', true],
    ['docs/**/*.md', 'docs/a.md', true],
    ['docs/**/*.md', 'docs/a/b/c.md', true],
    ['logs/**', 'logs/2024/jan.log', true],
    ['logs/**', 'other/logs.txt', false],
    // A trailing "/" matches folders only.
    ['node_modules/', 'node_modules/x/index.js', true],
    ['node_modules/', 'web/node_modules/x.js', true],
    ['node_modules/', 'node_modules', false],
    // "!" takes a file back in; the last matching pattern decides.
    ['*.log\n!keep.log', 'keep.log', false],
    ['*.log\n!keep.log', 'other.log', true],
    ['!keep.log\n*.log', 'keep.log', true],
    // Not inside a folder that is ignored.
    ['build/\n!build/keep.txt', 'build/keep.txt', true],
    // Comments, blank lines and names in other scripts.
    ['# *.txt\n\n   \n', 'a.txt', false],
    ['\\#hash', '#hash', true],
    ['مسودات/', 'مسودات/ملف.txt', true],
    ['*.下書き', '旅行/メモ.下書き', true],
    ['Élodie/brouillon?.txt', 'Élodie/brouillon1.txt', true],
    // Characters with a meaning in regular expressions are taken literally.
    ['a+b (1).txt', 'a+b (1).txt', true],
    ['a+b (1).txt', 'aab (1).txt', false],
  ];
  it.each(cases)('%j on %s: ignored %s', (text, path, ignored) => {
    expect(isIgnored(parseIgnore(text), path)).toBe(ignored);
  });

  it('ignores nothing without patterns', () => {
    expect(isIgnored(parseIgnore(''), 'a/b.txt')).toBe(false);
  });
});
