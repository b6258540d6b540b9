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
  it('ignores nothing without patterns', () => {
    expect(isIgnored(parseIgnore(''), 'a/b.txt')).toBe(false);
  });

  const corners: [string, string, boolean][] = [
    // "\\" takes the next character as it is, the wildcards and "\\" itself included.
    ['\\*.txt', '*.txt', true],
    ['\\*.txt', 'a.txt', false],
    ['what\\?', 'whats', false],
    ['a\\\\b', 'a\\b', true],
    ['\\!keep', '!keep', true],
    // Trailing spaces are dropped unless escaped.
    ['name   ', 'name', true],
    ['name\\ ', 'name ', true],
    ['name\\ ', 'name', false],
    // "?" is one character of a name: never a "/", and a whole character outside the first plane.
    ['a?b', 'a/b', false],
    ['x?.txt', 'x😀.txt', true],
    ['??', '😀', false],
    // "**" at the start, in the middle and at the end.
    ['**/a', 'a', true],
    ['**/a', 'x/y/a', true],
    ['**/a', 'xa', false],
    ['a/**/b', 'a/b', true],
    ['a/**/b', 'a/x/y/b', true],
    ['a/**/b', 'a/xb', false],
    ['a/**/b', 'x/a/b', false],
    ['a**b', 'ax/yb', true],
    ['a/**', 'a/x/y', true],
    ['a/**', 'a', false],
    ['a/**', 'ab/x', false],
    // A line break in a folder's name is a character like any other.
    ['**/c', 'a\nb/c', true],
    ['*.tmp', 'x\ny/a.tmp', true],
    // A trailing "/" matches folders only, anchored or not; a "/" elsewhere anchors.
    ['tmp/', 'tmp', false],
    ['tmp/', 'a/tmp/x', true],
    ['a/tmp/', 'a/tmp/x', true],
    ['a/tmp/', 'b/a/tmp/x', false],
    ['/a.txt', 'x/a.txt', false],
    ['a.txt', 'x/a.txt', true],
    ['x/a.txt', 'y/x/a.txt', false],
    // The last matching pattern decides, folder by folder, then for the file.
    ['*.log\n!keep.log\n*.log', 'keep.log', true],
    ['!*.log', 'a.log', false],
    ['logs/\n!logs/', 'logs/a', false],
    ['logs/*\n!logs/keep', 'logs/keep', false],
    ['logs/*\n!logs/keep', 'logs/other', true],
    ['logs/\n!logs/keep/', 'logs/keep/a', true],
    // Long globs, with their wildcards far along, as short ones.
    [`${'x'.repeat(40)}/**/*${'y'.repeat(40)}?.tmp`, `${'x'.repeat(40)}/a/b/c${'y'.repeat(40)}z.tmp`, true],
    [`${'x'.repeat(40)}/**/*${'y'.repeat(40)}?.tmp`, `${'x'.repeat(40)}/a/b/c${'y'.repeat(39)}z.tmp`, false],
  ];
  it.each([...cases, ...corners])('%j on %j: ignored %s', (text, path, ignored) => {
    expect(isIgnored(parseIgnore(text), path)).toBe(ignored);
  });

  it('decides patterns made to make a matcher retry its stars in time bounded by the path', () => {
    const longName = 'a'.repeat(4000);
    const deep = Array(60).fill('a').join('/');
    // Those ending in "a" cannot be set aside by their last character alone.
    const patterns = [
      '*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b',
      '*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b*a',
      '**/a**/a**/a**/a**/a**/a**/b',
      '**/a**/a**/a**/a**/a**/a**/b**/a',
    ];
    const calls = 20;
    for (const pattern of patterns) {
      const rules = parseIgnore(pattern);
      for (const path of [longName, deep, `${deep}/${longName}`]) {
        let ignored = false;
        const start = performance.now();
        for (let i = 0; i < calls; i++) ignored ||= isIgnored(rules, path);
        const perCall = (performance.now() - start) / calls;
        expect(ignored).toBe(false);
        // Generous: a guard against runaway time, which took seconds a call, not a measure of speed.
        expect(perCall).toBeLessThan(5);
      }
    }
  });
});
