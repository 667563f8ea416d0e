import { describe, expect, it } from 'vitest';
import { TEXTS } from './texts';
import { translate } from './translate';

describe('translate', () => {
  it.each([
    ['the locale text', 'zh-CN', 'thread.reload', undefined, '重新加载对话'],
    ['the key when no language has it', 'zh-CN', 'missing.key', undefined, 'missing.key'],
    ['placeholders untouched without values', 'en', 'missing.{count}', undefined, 'missing.{count}'],
    ['values replace their placeholders', 'en', '{count}s ago, {count}', { count: 5 }, '5s ago, 5'],
    ['a placeholder without a value stays', 'en', '{count} of {total}', { count: 1000 }, '1000 of {total}'],
    ['values are inserted literally', 'en', 'x {name}', { name: '$& {count}' }, 'x $& {count}'],
  ] as const)('gives %s', (_, locale, key, values, text) => {
    expect(translate(locale, key, values)).toBe(text);
  });

  it('has every key in both languages', () => {
    expect(Object.keys(TEXTS['zh-CN']).sort()).toEqual(Object.keys(TEXTS.en).sort());
  });
});
