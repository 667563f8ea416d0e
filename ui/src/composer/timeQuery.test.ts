import { describe, expect, it } from 'vitest';
import { isBareTimeQuery, openTimeQuery, parseTimeQuery } from './timeQuery';

describe('"@t" time queries', () => {
  it.each([
    ['@t 36f', 1.5, 1.5],
    ['@t 1:12-2:00', 72, 120],
    ['@t 1:12 - 2:00', 72, 120],
    ['t 2.5s', 2.5, 2.5],
    ['@t0:01.5', 1.5, 1.5],
    ['@t 24f-48f', 1, 2],
  ])('%s at 24 fps is %s s to %s s', (query, start, end) => {
    expect(parseTimeQuery(query.replace(/^t /, '@t '), 24)).toEqual({ start, end });
  });

  it.each([['@t 2-1'], ['@t 1:60'], ['@t 1-2-3'], ['@t'], ['@t soon'], ['@t 1:5'], ['@t -1']])('%s is not a time', (query) => {
    expect(parseTimeQuery(query, 24)).toBeUndefined();
  });

  it.each([[0], [-24], [Number.NaN], [undefined]])('needs a positive frame rate (%s)', (rate) => {
    expect(parseTimeQuery('@t 36f', rate)).toBeUndefined();
  });

  it.each([
    ['see @t 36f', '@t 36f'],
    ['@t', '@t'],
    ['@t ', '@t '],
    ['mail@t 1', undefined],
    ['@time', undefined],
    ['@t 1\uFFFC', undefined],
  ])('before the caret "%s" the open query is %s', (before, query) => {
    expect(openTimeQuery(before)).toBe(query);
  });

  it('tells a bare "@t" from one with a time', () => {
    expect([isBareTimeQuery('@t  '), isBareTimeQuery('@t 1')]).toEqual([true, false]);
  });
});
