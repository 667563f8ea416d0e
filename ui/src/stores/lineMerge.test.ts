import { describe, expect, it } from 'vitest';
import { mergeLines } from './lineMerge';

const lines = (...values: string[]) => values.join('\n');

describe('mergeLines', () => {
  it.each([
    ['a line added on each side', lines('a', 'b'), lines('a', 'b', 'c'), lines('b', 'd'), lines('b', 'c', 'd')],
    ['unchanged locally takes the remote text', lines('a', 'b'), lines('a', 'b'), lines('a', 'x', 'b'), lines('a', 'x', 'b')],
    ['unchanged remotely keeps the local text', lines('a', 'b'), lines('b', 'a'), lines('a', 'b'), lines('b', 'a')],
    ['repeated and blank lines survive', lines('x'), lines('x', '', '', 'x', 'x'), lines('x', 'y'), lines('x', '', '', 'x', 'x', 'y')],
    ['order of a local edit is kept', lines('1', '2', '3', '4'), lines('2', '1', '3', '4'), lines('1', '2', '3', '4', '5'), lines('2', '1', '3', '4', '5')],
    ['the same region changed on both sides keeps both, local first', lines('a', 'old', 'z'), lines('a', 'mine', 'z'), lines('a', 'theirs', 'z'), lines('a', 'mine', 'theirs', 'z')],
    ['the same change on both sides appears once', lines('a'), lines('a', 'b'), lines('a', 'b'), lines('a', 'b')],
    ['a removal on one side wins over the unchanged other', lines('a', 'b', 'c'), lines('a', 'c'), lines('a', 'b', 'c', 'd'), lines('a', 'c', 'd')],
    ['without a base, shared lines appear once', null, lines('a', 'b'), lines('a', 'c'), lines('a', 'b', 'c')],
    ['empty texts', '', '', '', ''],
    ['CR LF counts as LF', 'a\r\nb', 'a\r\nb\r\nc', 'a\nb', lines('a', 'b', 'c')],
    ['a trailing line feed survives', 'a\n', 'a\nb\n', 'a\n', 'a\nb\n'],
  ])('%s', (_name, base, local, remote, expected) => {
    expect(mergeLines(base, local, remote)).toBe(expected);
  });
});

describe('mergeLines on a long note', () => {
  it('merges separate edits of a 5,000-line note without repeating its lines', () => {
    const base = Array.from({ length: 5000 }, (_, n) => (n % 10 === 0 ? '' : `line ${n}`));
    const local = base.map((line, n) => (n === 1234 ? 'edited here' : line));
    const remote = [...base.filter((_, n) => n !== 4321), 'added there'];
    const expected = [...local.filter((_, n) => n !== 4321), 'added there'];
    expect(mergeLines(base.join('\n'), local.join('\n'), remote.join('\n'))).toBe(expected.join('\n'));
  });
});
