// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { installFakeBridge, removeFakeBridge, sentLines } from '../test/fakeBridge';
import { describeRendererError, reportRendererError, sendRendererDiagnostic } from './diagnostics';

afterEach(removeFakeBridge);

function errorWith(message: string, init: { name?: string; stack?: string } = {}): Error {
  const error = new Error(message);
  if (init.name) error.name = init.name;
  error.stack = init.stack ?? '';
  return error;
}

describe('describeRendererError', () => {
  it.each([
    ['a thrown text', 'boom', 'UnknownError', 'exception'],
    ['a thrown text is classified too', 'x is not a function', 'UnknownError', 'not-callable'],
    ['an object that only looks like an error', { name: 'TypeError', message: 'is not a function' }, 'UnknownError', 'exception'],
    ['undefined', undefined, 'UnknownError', 'exception'],
    ['a call of undefined', new TypeError('undefined is not a function'), 'TypeError', 'not-callable'],
    ['an error of an unlisted name', errorWith('is not a function', { name: 'ChunkLoadError' }), 'UnknownError', 'not-callable'],
    ['more hooks', errorWith('Rendered more hooks than during the previous render.'), 'Error', 'hook-order'],
    ['fewer hooks', errorWith('RENDERED FEWER HOOKS than expected'), 'Error', 'hook-order'],
    ['hook order', errorWith('React has detected a change in the order of Hooks called by X'), 'Error', 'hook-order'],
    ['reading a property', new TypeError("Cannot read properties of undefined (reading 'id')"), 'TypeError', 'missing-property'],
    ['setting a property', new TypeError('cannot set property x of null'), 'TypeError', 'missing-property'],
    ['an invalid child', errorWith('Objects are not valid as a React child (found: object with keys {a})'), 'Error', 'invalid-react-child'],
    ['deep recursion', new RangeError('Maximum call stack size exceeded'), 'RangeError', 'recursion'],
    ['an update loop', errorWith('Maximum update depth exceeded.'), 'Error', 'recursion'],
    ['the first matching kind wins', errorWith('Cannot read property of x: y is not a function'), 'Error', 'missing-property'],
    ['everything else', new SyntaxError('Unexpected token'), 'SyntaxError', 'exception'],
  ])('%s', (_, failure, name, kind) => {
    const report = describeRendererError('window', failure);
    expect(report).toMatchObject({ source: 'window', name, kind });
    expect(report).not.toHaveProperty('reactErrorCode');
  });

  it.each([
    ['Minified React error #418; visit https://react.dev/errors/418 for the full message', 418],
    ['Minified React error #31', 31],
    ['Minified React error #1234567', 1234],
  ])('takes the production error number from %j', (message, code) => {
    expect(describeRendererError('thread', errorWith(message)).reactErrorCode).toBe(code);
  });

  it('reports at most four line and column pairs from the stack, and only from error objects', () => {
    const stack = [
      'TypeError: x is not a function',
      '    at a (http://127.0.0.1:1420/assets/index.js:11:21)',
      '    at http://127.0.0.1:1420/assets/index.js:12:22',
      'b@http://127.0.0.1:1420/assets/index.js:13:23',
      '    at c (index.js:123456789:5)', // more than eight digits
      '    at d (index.js:14:24x)', // not followed by a parenthesis, white space or the end
      '    at e (index.js:15:25)',
      '    at f (index.js:16:26)',
    ].join('\n');
    expect(describeRendererError('window', errorWith('x', { stack })).locations).toEqual([
      '11:21',
      '12:22',
      '13:23',
      '15:25',
    ]);
    expect(describeRendererError('window', errorWith('x', { stack: 'f@index.js:7:8' })).locations).toEqual(['7:8']);
    expect(describeRendererError('window', { stack }).locations).toEqual([]);
  });

  it('reports at most four component names from the component stack', () => {
    const long = 'A'.repeat(41);
    const componentStack = [
      '',
      '    at Broken (http://127.0.0.1:1420/assets/index.js:1:2)',
      '    at div',
      '    in Format Xyz', // "at" inside a word is not a frame
      `    at ${long} (index.js:3:4)`,
      '    at $store_1',
      '    at ThreadErrorBoundary (index.js:5:6)',
      '    at Workspace',
    ].join('\n');
    expect(describeRendererError('thread', new Error('x'), componentStack).components).toEqual([
      'Broken',
      'div',
      '$store_1',
      'ThreadErrorBoundary',
    ]);
    expect(describeRendererError('thread', new Error('x'), null).components).toEqual([]);
  });
});

describe('reporting', () => {
  it('sends one line with the keys in their order and no message text', () => {
    const bridge = installFakeBridge();
    const error = errorWith('Minified React error #31; secret user text', { stack: 'at x (a.js:1:2)' });
    reportRendererError('thread', error, '\n    at Thread (a.js:3:4)');
    const [line] = sentLines(bridge);
    expect(line).toBe(
      'CORVI_RENDERER_ERROR {"source":"thread","name":"Error","kind":"exception","reactErrorCode":31,' +
        '"locations":["1:2"],"components":["Thread"]}',
    );

    sendRendererDiagnostic('{"sidebar":260}');
    expect(sentLines(bridge)[1]).toBe('CORVI_RENDERER_DIAG {"sidebar":260}');
  });

  it('drops reports that cannot be delivered without throwing', async () => {
    // No desktop host: the rejected call must not surface as an unhandled rejection.
    expect(() => reportRendererError('window', new Error('x'))).not.toThrow();

    const bridge = installFakeBridge();
    bridge.invoke.mockRejectedValueOnce('Invalid renderer error log');
    expect(() => sendRendererDiagnostic('x\ny')).not.toThrow();
    bridge.invoke.mockImplementationOnce(() => {
      throw new Error('bridge broke');
    });
    expect(() => reportRendererError('window', 'x')).not.toThrow();
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
});
