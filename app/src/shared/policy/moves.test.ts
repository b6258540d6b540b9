import { describe, expect, it } from 'vitest';
import { findMoves } from './moves';
import { entry } from './fakes';

describe('move detection', () => {
  const at = (name: string, size = 10, modified = 500, folder = 'Laptop') => entry(folder, name, size, modified);
  it.each([
    ['same size and time', [at('a.txt')], [at('b/a.txt')], [['b/a.txt', 'a.txt']]],
    ['a renamed folder, file by file', [at('Old/x', 1, 1), at('Old/y', 2, 1)], [at('New/y', 2, 1), at('New/x', 1, 1)], [['New/y', 'Old/y'], ['New/x', 'Old/x']]],
    ['another size', [at('a.txt', 10)], [at('b.txt', 11)], []],
    ['another time (changed)', [at('a.txt', 10, 500)], [at('b.txt', 10, 501)], []],
    ['another folder', [at('a.txt', 10, 500, 'Laptop')], [at('a.txt', 10, 500, 'Desk')], []],
    ['two candidates that appeared', [at('a.txt')], [at('b.txt'), at('c.txt')], []],
    ['two candidates that vanished', [at('a.txt'), at('b.txt')], [at('c.txt')], []],
    ['two candidates each, told apart by their names', [at('Old/a.txt'), at('Old/b.txt')], [at('New/b.txt'), at('New/a.txt')], [['New/b.txt', 'Old/b.txt'], ['New/a.txt', 'Old/a.txt']]],
    ['two candidates with one name between them', [at('Old/a.txt'), at('Old/b.txt')], [at('New/a.txt'), at('Other/a.txt')], []],
    ['nothing vanished', [], [at('c.txt')], []],
  ])('%s', (_, vanished, appeared, expected) => {
    const moves = findMoves(vanished, appeared);
    expect([...moves].map(([to, from]) => [to.name, from.name])).toEqual(expected);
  });
});
