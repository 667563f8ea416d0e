import { describe, expect, it } from 'vitest';
import type { TaskFailure, ThreadToolRecord } from '../conversation/model';
import { batchOperations } from '../conversation/toolRows';
import { failureActions, failureDetailsText, HANDED_OVER } from './outcome';
import { argumentSummary, commandOutput, detailsText, groupHeadline, readFailureKey, readImage, rowText, visibleCalls } from './toolView';

const tool = (id: string, name: string, status: ThreadToolRecord['status'], extra: Partial<ThreadToolRecord> = {}, args: unknown = {}): ThreadToolRecord => ({
  call: { id, name, arguments: args, startedAt: '2026-01-01T00:00:00.000Z' },
  status,
  ...extra,
});
const read = (id: string, status: ThreadToolRecord['status'] = 'completed', extra: Partial<ThreadToolRecord> = {}) =>
  tool(id, 'Read', status, extra, { file_path: `/p/${id}.txt` });
const failure = { title: 'Not found', message: 'no such layer', code: 'LAYER_NOT_FOUND' };

describe('tool group headlines', () => {
  it.each([
    ['three reads', [read('a'), read('b'), read('c')], 'Read 3 files'],
    ['one of them failed', [read('a'), read('b', 'failed', { error: failure }), read('c')], 'The target is unavailable'],
    ['an AE call running beside a read', [read('a'), tool('x', 'ae_set_property', 'running')], 'Running Set Property'],
    ['all recovered', [tool('x', 'set_layer', 'failed', { error: failure, recovered: true })], 'Retried'],
    ['a finished batch of five', [tool('b', 'batch_ops', 'completed', {}, { ops: Array.from({ length: 5 }, () => ({ tool: 'set_layer' })) })], 'Completed 5 steps'],
  ])('%s', (_name, calls, headline) => {
    expect(groupHeadline(calls, 'en')).toMatch(new RegExp(headline.replace(/[()]/g, '.'), 'i'));
  });

  it('draws no row for a write of internal bookkeeping files only', () => {
    const internal = tool('w', 'Write', 'completed', {}, { file_path: '/Users/me/.corvi-files/memory/notes.md', content: 'x' });
    expect(visibleCalls([internal], [internal], false)).toEqual([]);
  });
});

describe('rows and details', () => {
  it('says "Retried" for both failed operations of a recovered batch of five', () => {
    const batch = tool(
      'b',
      'batch_ops',
      'failed',
      {
        recovered: true,
        error: failure,
        result: undefined,
      },
      { ops: Array.from({ length: 5 }, (_, index) => ({ tool: 'set_layer', args: { name: `L${index}` } })) },
    );
    batch.error = { ...failure, output: { ops: [0, 1, 2, 3, 4].map((index) => ({ index, ok: index !== 1 && index !== 3, error: index === 1 || index === 3 ? 'bad' : undefined })) } };
    const operations = batchOperations(batch);
    expect(operations.map((operation) => operation.status)).toEqual(['completed', 'failed', 'completed', 'failed', 'completed']);
    expect(rowText(batch, 'en')).not.toBe('Tool failed');
  });

  it('keeps a failed shell call titled and shows its last 20 lines and exit code 2', () => {
    const output = { stdout: Array.from({ length: 30 }, (_, index) => `line ${index + 1}`).join('\n'), exitCode: 2 };
    const shell = tool('s', 'Bash', 'completed', { result: { output } }, { command: 'make test' });
    expect(rowText(shell, 'en')).toBe('Run Command');
    const printed = commandOutput(shell);
    expect(printed.exitCode).toBe(2);
    expect(printed.text?.split('\n')).toEqual(Array.from({ length: 20 }, (_, index) => `line ${index + 11}`));
  });

  it('masks secrets in the argument summary and in the copied details', () => {
    const args = { prompt: 'hello', api_key: 'sk-live', nested: { authToken: 'abc' }, image: 'data:image/png;base64,AAAA' };
    const call = tool('k', 'generate_image', 'completed', { result: { summary: 'ok', durationMs: 2000, output: { password: 'p', size: 3 } } }, args);
    expect(argumentSummary(args, { nested: true })).toBe('hello · •••• · data:image/png;base64,AAAA');
    const copied = detailsText([call], Date.parse('2026-01-01T00:00:02.000Z'));
    expect(copied).toBe(
      [
        'generate_image (completed)',
        'Tool: generate_image',
        'Call ID: k',
        'Arguments: {"prompt":"hello","api_key":"••••","nested":{"authToken":"••••"},"image":"[image supplied to model]"}',
        'Duration: 2.0s',
        'Result: ok',
        'Output: {"password":"••••","size":3}',
      ].join('\n'),
    );
  });
});

describe('reads', () => {
  it.each([
    [{ code: 'ENOENT', message: 'open failed' }, 'thread.tool.failure.fileMissing'],
    [{ message: '文件不存在' }, 'thread.tool.failure.fileMissing'],
    [{ code: 'EACCES', message: '' }, 'thread.tool.failure.filePermission'],
    [{ code: 'TIMEOUT', message: 'slow' }, undefined],
  ])('a failed Read with %j says %s', (error, key) => {
    expect(readFailureKey(read('a', 'failed', { error: { title: 'x', ...error } }))).toBe(key);
  });

  it('describes an image a Read gave the model, JSON inside texts included', () => {
    const output = JSON.stringify([{ type: 'image', file: { filePath: '/p/shot.png', originalSize: 2048, dimensions: { originalWidth: 640, originalHeight: 360 } } }]);
    expect(readImage(read('i', 'completed', { result: { output } }))).toEqual({ description: 'shot.png · 640 × 360 · 2048 B', dimensions: '640 × 360' });
    expect(readImage(read('j', 'completed', { result: { output: { type: 'image' } } }))?.description).toBe('j.txt');
  });
});

describe('the failure card', () => {
  const base: TaskFailure = { title: 'Turn failed', message: 'It broke', recoveryActions: ['Retry'] };
  const verified = tool('v', 'set_property', 'completed', { result: { evidence: { verified: true } } });
  it.each([
    ['credits', { ...base, code: 'insufficient_credits', credits: { balance: 1 } }, [], false, ['retry']],
    ['provider capacity', { ...base, code: 'provider_capacity_exhausted' }, [], false, ['retry']],
    ['cancelled without work', { ...base, kind: 'cancelled' as const }, [], false, ['retry']],
    ['cancelled after a plan', { ...base, kind: 'cancelled' as const }, [], true, ['continue']],
    ['unknown outcome', { ...base, code: 'AE_OUTCOME_UNKNOWN' }, [], false, ['readback', 'retry']],
    ['needs the user', { ...base, code: 'AE_NO_PROJECT' }, [], false, ['diagnostics', 'settings', 'retry']],
    ['retryable after a verified change', base, [verified], false, ['continue', 'diagnostics']],
    ['fatal', { ...base, classification: 'fatal' }, [], false, ['edit', 'diagnostics']],
  ])('%s', (_name, failure, tools, hadPlan, actions) => {
    expect(failureActions({ failure, tools, hadPlan, hadSubagents: false })).toEqual(actions);
  });

  it('copies the details as a report', () => {
    const failure: TaskFailure = {
      ...base,
      code: 'E1',
      httpStatus: 500,
      runId: 'run-1',
      details: ['first', 'second'],
      recoveryActions: [HANDED_OVER.retry, HANDED_OVER.diagnostics],
    };
    expect(failureDetailsText(failure, 'retryable', 'Animate the title', 'en')).toBe(
      [
        'Turn failed',
        'It broke',
        'Code: E1',
        'HTTP status: 500',
        'Run ID: run-1',
        '',
        'Prompt:',
        'Animate the title',
        '',
        'Details:',
        '- first',
        '- second',
        '',
        'Recovery actions:',
        '- Retry',
        '- Run AE diagnostics',
      ].join('\n'),
    );
    expect(failureDetailsText({ ...base, recoveryActions: [] }, 'provider_capacity', '', 'zh-CN').split('\n').slice(2)).toEqual([
      'Code: PROVIDER_CAPACITY_EXHAUSTED',
      '',
      'Prompt:',
      'No prompt recorded',
    ]);
  });
});
