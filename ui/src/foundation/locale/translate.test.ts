// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, removeFakeBridge } from '../../test/fakeBridge';
import { setLanguages } from '../../test/page';
import { TEXTS } from './texts';
import { relativeTime, translate } from './translate';

afterEach(() => localStorage.clear());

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

  it('has no key in two groups, so the order the groups merge in does not matter', () => {
    const groups = import.meta.glob<Record<string, Record<string, string>>>(['./texts/*.ts', '!./texts/index.ts', '!./texts/english.ts', '!./texts/chinese*.ts'], {
      eager: true,
    });
    const owners = new Map<string, string[]>();
    for (const [file, group] of Object.entries(groups))
      for (const half of ['en', 'zhCN'])
        for (const key of Object.keys(group[half] ?? {})) owners.set(`${half} ${key}`, [...(owners.get(`${half} ${key}`) ?? []), file]);
    expect([...owners].filter(([, files]) => files.length > 1)).toEqual([]);
    expect(Object.keys(groups).length).toBeGreaterThan(10);
  });

  it('has every key in both languages', () => {
    expect(Object.keys(TEXTS['zh-CN']).sort()).toEqual(Object.keys(TEXTS.en).sort());
  });
});

describe('the text table', () => {
  const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
  it('has the same placeholders and no empty text in both languages', () => {
    const broken = Object.entries(TEXTS.en).filter(([key, english]) => {
      const chinese = TEXTS['zh-CN'][key] ?? '';
      return !english.trim() || !chinese.trim() || placeholders(english).join() !== placeholders(chinese).join();
    });
    expect(broken).toEqual([]);
  });
});

describe('relativeTime', () => {
  it.each([
    [4_499, 'just now'],
    [4_500, '5s ago'],
    [59_000, '59s ago'],
    [89_000, '1 min ago'],
    [150 * 60_000, '3 h ago'],
    [-10_000, 'just now'],
  ])('%i ms later reads %s', (delta, text) => {
    expect(relativeTime('en', 1_000_000, 1_000_000 + delta)).toBe(text);
  });

  it('speaks Chinese', () => {
    expect(relativeTime('zh-CN', 0, 120_000)).toBe('2 分钟前');
  });
});

describe('locale store', () => {
  it('stores the preference, follows the resolved locale and tells the native side only when it changes', async () => {
    vi.resetModules();
    setLanguages(['en-US']);
    const bridge = installFakeBridge();
    const { useLocaleStore, startLocaleSync } = await import('./store');
    const stop = startLocaleSync();
    const sent = () => bridge.invoke.mock.calls.filter(([command]) => command === 'set_ui_locale').map(([, args]) => args);
    expect(sent()).toEqual([{ locale: 'en' }]);

    useLocaleStore.getState().setPreference('en');
    expect(useLocaleStore.getState().preference).toBe('en');
    expect(sent()).toHaveLength(1);

    // The Chinese table is not in this page yet: the switch shows once it is.
    const { translate: fresh } = await import('./translate');
    useLocaleStore.getState().setPreference('zh-CN');
    expect(useLocaleStore.getState().locale).toBe('en');
    await vi.waitFor(() => expect(useLocaleStore.getState().locale).toBe('zh-CN'));
    expect(fresh('zh-CN', 'common.close')).toBe('关闭');
    expect(document.documentElement.lang).toBe('zh-CN');
    expect(localStorage.getItem('corvi.desktop.language.v1')).toBe('zh-CN');
    expect(sent()).toEqual([{ locale: 'en' }, { locale: 'zh-CN' }]);
    stop();
    removeFakeBridge();
  });

  it('keeps the last of the choices made while a table loads', async () => {
    vi.resetModules();
    setLanguages(['en-US']);
    const { useLocaleStore } = await import('./store');
    const { loadTexts } = await import('./texts');
    useLocaleStore.getState().setPreference('zh-CN');
    useLocaleStore.getState().setPreference('en');
    await loadTexts('zh-CN');
    await Promise.resolve();
    expect(useLocaleStore.getState()).toMatchObject({ preference: 'en', locale: 'en' });
    expect(localStorage.getItem('corvi.desktop.language.v1')).toBe('en');
  });

  it('reads "system" from zh-TW as Chinese and a lower-case stored value as system', async () => {
    vi.resetModules();
    setLanguages(['zh-TW'], 'zh-cn');
    const { useLocaleStore } = await import('./store');
    expect(useLocaleStore.getState()).toMatchObject({ preference: 'system', locale: 'zh-CN' });
  });
});
