// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { renderBootCard, setLanguages } from '../test/page';
import { showBootFailure, translateBootCard } from './bootFailure';

afterEach(() => localStorage.clear());

const ENGLISH = 'Corvi could not start: boom';
const CHINESE = 'Corvi 无法启动：boom';

describe('showBootFailure', () => {
  it.each<[string, string | undefined, string[], string]>([
    ['stored Chinese on an English system', 'zh-CN', ['en-US'], CHINESE],
    ['stored English on a Chinese system', 'en', ['zh-CN'], ENGLISH],
    ['a stored value in the wrong case follows the system', 'zh-cn', ['zh-TW'], CHINESE],
    ['stored "system" follows the system', 'system', ['en-GB'], ENGLISH],
    ['nothing stored, plain zh', undefined, ['zh'], CHINESE],
    ['nothing stored, upper-case tag', undefined, ['ZH-Hant', 'en'], CHINESE],
    ['only the first preferred language counts', undefined, ['en', 'zh-CN'], ENGLISH],
    ['zh must be a whole word', undefined, ['zhx'], ENGLISH],
    ['an underscore continues the word', undefined, ['zh_Hans'], ENGLISH],
    ['unreadable storage follows the system', 'unreadable', ['zh-CN'], CHINESE],
    ['no preferred language at all', undefined, [], ENGLISH],
  ])('%s', (_, stored, browser, sentence) => {
    const status = renderBootCard();
    setLanguages(browser, stored);
    showBootFailure('boom');
    expect(status.textContent).toBe(sentence);
    expect(status.style.color).toBe('rgb(255, 180, 171)');
  });

  it('writes the message literally and does nothing once the card is gone', () => {
    const status = renderBootCard();
    setLanguages(['en']);
    showBootFailure('cost is $& {message} <b>');
    expect(status.textContent).toBe('Corvi could not start: cost is $& {message} <b>');

    document.body.innerHTML = '<div id="root"><main>workspace</main></div>';
    expect(() => showBootFailure('later')).not.toThrow();
    expect(document.body.innerHTML).toBe('<div id="root"><main>workspace</main></div>');
  });
});

describe('translateBootCard', () => {
  it.each([
    [['zh-CN'], '正在启动 Corvi', '正在加载桌面工作区…', 'zh-CN'],
    [['en-US'], 'Starting Corvi', 'Loading the desktop workspace...', 'en'],
  ])('writes the card for %j', (browser, heading, loading, lang) => {
    const status = renderBootCard();
    setLanguages(browser);
    translateBootCard();
    expect(status.previousElementSibling?.textContent).toBe(heading);
    expect(status.textContent).toBe(loading);
    expect(document.documentElement.lang).toBe(lang);
  });
});
