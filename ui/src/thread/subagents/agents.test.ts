import { describe, expect, it } from 'vitest';
import type { SubagentRecord } from '../../conversation/model';
import { cleanText, failureReason, isWaiting, nameOf, roleOf, runningTime } from './agents';

const agent = (fields: Partial<SubagentRecord> = {}): SubagentRecord => ({
  id: 'a1',
  agentType: 'reader',
  task: 'Read the project',
  startedAt: '2026-01-01T10:00:00.000Z',
  status: 'running',
  ...fields,
});

describe('collaborator identity', () => {
  it.each([
    ['corvi:reader', 'reader'],
    ['plugin:team:editor', 'editor'],
    ['general-purpose', 'general'],
    ['fork', 'general'],
    ['maker', 'maker'],
    ['learner', 'learner'],
    ['researcher', 'unknown'],
    ['reader:x', 'unknown'],
    ['', 'unknown'],
  ])('agent type %j has the role %s', (type, role) => expect(roleOf(type)).toBe(role));

  it.each([
    [{ displayName: 'Mia', name: 'm-1' }, 'Mia'],
    [{ name: 'Noor' }, 'Noor'],
    [{}, 'Ava'],
    [{ displayName: '', name: '' }, 'Ava'],
  ])('%j is called %s', (fields, name) => expect(nameOf(fields)).toBe(name));

  it.each([
    [{ durationMs: 7_900, status: 'completed' as const }, 0, '0:07'],
    [{ durationMs: 750_000, status: 'completed' as const }, 0, '12:30'],
    [{}, Date.parse('2026-01-01T10:01:05.500Z'), '1:05'],
    [{ status: 'completed' as const, completedAt: '2026-01-01T10:00:42.000Z' }, Date.parse('2026-01-01T11:00:00Z'), '0:42'],
    [{ status: 'failed' as const }, Date.parse('2026-01-01T11:00:00Z'), '0:00'],
    [{}, Date.parse('2026-01-01T09:00:00Z'), '0:00'],
  ])('%j at %d has run %s', (fields, now, shown) => expect(runningTime(agent(fields), now)).toBe(shown));

  it('waits only while running with a pending question it asked', () => {
    const asking = agent({ steps: [{ id: 's', toolName: 'mcp__corvi__request_user_input', status: 'running' }] });
    expect(isWaiting(asking, true)).toBe(true);
    expect(isWaiting(asking, false)).toBe(false);
    expect(isWaiting(agent({ currentTool: 'request_user_input' }), true)).toBe(true);
    expect(isWaiting(agent({ currentTool: 'request_user_input', status: 'completed' }), true)).toBe(false);
    expect(isWaiting(agent({ steps: [{ id: 's', toolName: 'request_user_input', status: 'completed' }] }), true)).toBe(false);
  });
});

describe('cleaning collaborator texts', () => {
  it.each([
    ['blank', '  \n ', undefined],
    ['a skills line alone', 'skills: [a, b]', undefined],
    ['a skills line removed', 'skills: ["reader"]\nRead the comp and list its layers.', 'Read the comp and list its layers.'],
    ['a JSON object', '{"summary":"done"}', undefined],
    ['a JSON list', '[1, 2]', undefined],
    ['a code fence', 'Done:\n```js\nx()\n```', undefined],
    ['an embedded object', 'Result {"ok": true}', undefined],
    ['a tag', 'Wrote <div class="x">', undefined],
    ['a call id', 'Answered call_Ab12 for you', undefined],
    ['a tool id', 'see toolu_01XYZ', undefined],
    ['the validation words', 'corvi skill validation failed', undefined],
    ['a machine field', 'totalDurationMs was 30', undefined],
    ['a denial code', 'Blocked by AE_TOOL_DENIED', undefined],
    ['a read-only code', 'got project_read_only', undefined],
    ['the retry limit', 'hit corvi_skill_retry_limit', undefined],
    ['a link to a local file', 'See [the plan](/Users/me/plan.md) first.', 'See the plan first.'],
    ['an image of a file address', 'Here ![shot](file:///tmp/a.png)', 'Here shot'],
    ['a quoted path', 'Saved `/Users/me/out.mov` and "C:\\out\\a.mov" both.', 'Saved and both.'],
    ['a bare path, up to white space', 'Rendered /Users/me/out.mov (twice) then checked.', 'Rendered (twice) then checked.'],
    ['a path before a full-width mark', '已保存到 ~/Movies/a.mov。', '已保存到。'],
    ['a web address kept', 'Read https://example.com/a/b today', 'Read https://example.com/a/b today'],
    ['and/or kept', 'Trim and/or fade', 'Trim and/or fade'],
    ['only a path', '/tmp/x', undefined],
  ])('%s', (_, text, cleaned) => expect(cleanText(text)).toBe(cleaned));
});

describe('failure reasons', () => {
  it.each([
    ['Corvi 关闭时还在做', 'failed', { key: 'thread.background.closedReason' }],
    ['已按要求停止', 'stopped', { key: 'thread.background.stoppedReason' }],
    ['运行中断', 'failed', { key: 'thread.subagent.interrupted' }],
    ['协作者未能完成', 'stopped', { key: 'thread.background.failedReason' }],
    [
      'Could not read /Users/me/shot.aep because it is locked. Close it and try again.',
      'failed',
      { text: 'Could not read because it is locked.' },
    ],
    ['图层缺失。请重新选择。', 'failed', { text: '图层缺失。' }],
    ['First line\nsecond line', 'failed', { text: 'First line' }],
    ['Version 2.5 failed', 'failed', { text: 'Version 2.5 failed' }],
    ['x'.repeat(200), 'failed', { text: 'x'.repeat(160) }],
    ['Failed with E_TIMEOUT', 'failed', { key: 'thread.background.failedReason' }],
    ['{"error":"x"}', 'stopped', { key: 'thread.subagent.interrupted' }],
    [undefined, 'failed', { key: 'thread.background.failedReason' }],
  ] as const)('%j (%s) reads %j', (reason, status, shown) => expect(failureReason({ reason, status })).toEqual(shown));
});
