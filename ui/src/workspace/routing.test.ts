import { describe, expect, it } from 'vitest';
import { emptyThreadState } from '../conversation/thread';
import { t } from '../foundation/locale';
import { continueFromCurrentPrompt, followUpRoute, recoveryCopyPreview, recoveryRoute } from './routing';

describe('follow-up routing', () => {
  it.each([
    ['Run AE diagnostics', { kind: 'settings', tab: 'advanced', refreshStatus: true }],
    ['检查连接', { kind: 'settings', tab: 'advanced', refreshStatus: true }],
    ['Pin the  FOUR   corners', { kind: 'draft', text: t('workspace.followUp.fourCorners') }],
    ['Edit text of the title', { kind: 'draft', text: t('workspace.followUp.changeText') }],
    ['Please undo that', { kind: 'draft', text: t('workspace.followUp.undo') }],
    // "undo" inside another word still counts: the rule looks for the text anywhere.
    ['Make it less overdone... undoubtedly', { kind: 'draft', text: t('workspace.followUp.undo') }],
    ['Make the bounce softer', { kind: 'draft', text: 'Make the bounce softer' }],
    // Full-width letters fold to plain ones.
    ['ＵＮＤＯ', { kind: 'draft', text: t('workspace.followUp.undo') }],
  ])('%s', (text, route) => expect(followUpRoute(text)).toEqual(route));
});

describe('recovery routing', () => {
  const continuing = () => 'CONTINUE PROMPT';
  it.each([
    ['Open diagnostics', 'p', { kind: 'settings', tab: 'advanced', refreshStatus: true }],
    ['Open Settings', 'p', { kind: 'settings', tab: 'general' }],
    ['Continue from current state', 'p', { kind: 'run', text: 'CONTINUE PROMPT', options: { continuePlan: true, recovery: true } }],
    ['Read back', 'p', { kind: 'draft', text: t('thread.action.readbackPrompt') }],
    ['Refresh status', 'p', { kind: 'refreshStatus' }],
    ['Retry', 'make a comp', { kind: 'run', text: 'make a comp', options: { recovery: true } }],
    ['Run again', 'make a comp', { kind: 'run', text: 'make a comp', options: { recovery: true } }],
    ['Edit request', 'make a comp', { kind: 'draft', text: 'make a comp' }],
    ['Choose another file', 'p', { kind: 'pickAttachment' }],
    ['Continue', '', { kind: 'draft', text: t('workspace.followUp.continue') }],
    ['继续', 'make a comp', { kind: 'draft', text: 'make a comp' }],
    ['Inspect AE state', '', { kind: 'draft', text: 'Inspect AE state' }],
    ['Inspect AE state', 'make a comp', { kind: 'draft', text: 'make a comp' }],
  ])('%s with prompt "%s"', (action, prompt, route) => expect(recoveryRoute(action, prompt, continuing)).toEqual(route));
});

describe('the continue-from-current prompt', () => {
  const failed = (failure: object) => ({ ...emptyThreadState(), taskFailure: { title: 'x', message: 'Boom', recoveryActions: [], ...failure } });
  it.each([
    [{ httpStatus: 401 }, t('workspace.followUp.authFailure')],
    [{ code: 'token', details: ['the token has expired'] }, t('workspace.followUp.authFailure')],
    [{ message: 'Not Authenticated' }, t('workspace.followUp.authFailure')],
    [{ message: 'Error 4011 in the comp' }, 'Error 4011 in the comp'],
    [{}, 'Boom'],
  ])('reason for %j', (failure, reason) => {
    expect(continueFromCurrentPrompt(failed(failure), 'go on')).toContain(`Interruption reason: ${reason}.`);
  });

  it('lists the turn subagents then the background ones, a later record replacing an earlier one', () => {
    const agent = (id: string, status: string) => ({ id, agentType: 'corvi:reader', task: 't', startedAt: '', status, name: id }) as never;
    const state = { ...emptyThreadState(), subagents: [agent('a', 'running'), agent('b', 'completed')] };
    const text = continueFromCurrentPrompt(state, 'go on', [agent('a', 'failed')]);
    expect(text).toContain(
      '[{"id":"b","type":"corvi:reader","name":"b","status":"completed"},{"id":"a","type":"corvi:reader","name":"a","status":"failed"}]',
    );
    expect(text).toContain(t('workspace.followUp.unknownReason'));
    expect(text.endsWith('go on')).toBe(true);
  });
});

describe('recovery copy preview', () => {
  it('collects drafts, attachment names and message texts', () => {
    const copy = JSON.stringify({
      composer: { draft: 'half a thought', attachments: [{ name: 'a.png' }] },
      composerDrafts: { x: { draft: 'parked' }, y: { draft: '' } },
      events: [
        { type: 'conversation.message', text: 'hello' },
        { type: 'conversation.message.delta', delta: 'world' },
        { type: 'tool', text: 'ignored' },
      ],
    });
    expect(recoveryCopyPreview(copy)).toBe('half a thought\n\na.png\n\nparked\n\nhello\n\nworld');
  });

  it.each(['not json', '{}', '[]', 'null'])('%s has no preview', (copy) => expect(recoveryCopyPreview(copy)).toBe(''));
});
