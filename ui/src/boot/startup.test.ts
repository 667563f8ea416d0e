// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { installFakeBridge, removeFakeBridge, sentLines } from '../test/fakeBridge';
import { renderBootCard, setLanguages } from '../test/page';
import { installStartupHandlers } from './startup';

let target: Window;
let bridge: ReturnType<typeof installFakeBridge>;

beforeEach(() => {
  // A target of its own per test, so handlers from earlier tests never fire.
  target = new EventTarget() as unknown as Window;
  installStartupHandlers(target);
  bridge = installFakeBridge();
  setLanguages(['en-US']);
});

afterEach(() => {
  removeFakeBridge();
  localStorage.clear();
});

function reportOf(line: string | undefined) {
  expect(line?.startsWith('CORVI_RENDERER_ERROR ')).toBe(true);
  return JSON.parse(line!.slice('CORVI_RENDERER_ERROR '.length));
}

function reject(reason?: unknown, hasReason = true): void {
  const event = new Event('unhandledrejection');
  if (hasReason) Object.assign(event, { reason });
  target.dispatchEvent(event);
}

describe('uncaught errors', () => {
  it('reports the error object and shows the event message', () => {
    const status = renderBootCard();
    const error = new TypeError('x is not a function');
    target.dispatchEvent(new ErrorEvent('error', { error, message: 'Uncaught TypeError: x is not a function' }));

    expect(reportOf(sentLines(bridge)[0])).toMatchObject({ source: 'window', name: 'TypeError', kind: 'not-callable' });
    expect(status.textContent).toBe('Corvi could not start: Uncaught TypeError: x is not a function');
    expect(status.style.color).toBe('rgb(255, 180, 171)');
  });

  it('classifies the message when there is no error object, and falls back when the message is empty', () => {
    const status = renderBootCard();
    target.dispatchEvent(new ErrorEvent('error', { message: 'Script error: y is not a function' }));
    expect(reportOf(sentLines(bridge)[0])).toMatchObject({ name: 'UnknownError', kind: 'not-callable', locations: [] });
    expect(status.textContent).toBe('Corvi could not start: Script error: y is not a function');

    target.dispatchEvent(new ErrorEvent('error'));
    expect(status.textContent).toBe('Corvi could not start: Unknown startup error.');

    setLanguages(['zh-CN']);
    target.dispatchEvent(new ErrorEvent('error'));
    expect(status.textContent).toBe('Corvi 无法启动：未知的启动错误。');
  });

  it('still reports after the interface replaced the boot card, without touching the page', () => {
    document.body.innerHTML = '<div id="root"><main>workspace</main></div>';
    target.dispatchEvent(new ErrorEvent('error', { error: new Error('late'), message: 'Uncaught Error: late' }));
    expect(sentLines(bridge)).toHaveLength(1);
    expect(document.body.innerHTML).toBe('<div id="root"><main>workspace</main></div>');
  });
});

describe('unhandled rejections', () => {
  it.each<[string, unknown, string]>([
    ['an error', new RangeError('too far'), 'too far'],
    ['a text', 'no session', 'no session'],
    ['a number', 42, '42'],
    ['true', true, 'true'],
    ['an object', { code: 1 }, '[object Object]'],
    ['null', null, 'Unhandled startup rejection.'],
    ['undefined', undefined, 'Unhandled startup rejection.'],
    ['false', false, 'Unhandled startup rejection.'],
    ['zero', 0, 'Unhandled startup rejection.'],
    ['an empty text', '', 'Unhandled startup rejection.'],
    ['an error without a message', new Error(''), 'Unhandled startup rejection.'],
  ])('with %s as reason', (_, reason, shown) => {
    const status = renderBootCard();
    reject(reason);
    expect(reportOf(sentLines(bridge)[0]).source).toBe('unhandledrejection');
    expect(status.textContent).toBe(`Corvi could not start: ${shown}`);
  });

  it('words a missing reason in Chinese in Chinese mode', () => {
    const status = renderBootCard();
    setLanguages(['en-US'], 'zh-CN');
    reject(undefined, false);
    expect(status.textContent).toBe('Corvi 无法启动：启动时出现未处理的异常。');
    expect(status.style.color).toBe('rgb(255, 180, 171)');
    expect(reportOf(sentLines(bridge)[0])).toEqual({
      source: 'unhandledrejection',
      name: 'UnknownError',
      kind: 'exception',
      locations: [],
      components: [],
    });
  });
});
