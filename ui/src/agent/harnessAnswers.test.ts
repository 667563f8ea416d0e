// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost, TEST_USER } from '../test/signedIn';
import { answerHarnessQuestion, answerHostControl, clientInstanceId, injectSteeringMessage, runHostClientRequest } from './harnessAnswers';
import type { HarnessEvent } from './harnessEvents';
import { activate, newRecord, resetSessionTable, sessions } from './sessionTable';
import { buildToolRegistry } from './toolRegistry';

vi.mock('../session/store', async (original) => ({
  ...(await original<typeof import('../session/store')>()),
  isAuthGenerationCurrent: () => true,
}));

const auth = { local: 1, native: 1 };
let host: FakeHost;

const snapshot = (extra: Record<string, unknown> = {}) => ({
  sessionId: 's',
  generation: 2,
  clientConfig: { accountId: TEST_USER.id, nativeSessionGeneration: 1, serverUrl: 'https://server' },
  registry: buildToolRegistry([{ name: 'copy_files', description: 'Copy' }]),
  toolHistory: [],
  ...extra,
});

const request = (payload: Record<string, unknown>): HarnessEvent => ({
  sessionId: 's',
  runId: 'r',
  generation: 2,
  sequence: 4,
  type: 'client_tool.request',
  payload: { requestId: 'req-1', phase: 'copy_files', toolName: 'copy_files', arguments: { items: [] }, cancellationRunId: 'cancel-1', runId: 'r', ...payload },
});

beforeEach(() => {
  host = signedInHost();
  host.handle('harness_snapshot', () => snapshot());
  host.handle('execute_corvi_core_tool', () => ({ ok: true, summary: 'Copied.', data: { copied: 0 } }));
});

afterEach(() => {
  resetSessionTable();
  removeFakeBridge();
});

describe('runHostClientRequest', () => {
  it('claims the request, runs the tool and reports with the claim epoch', async () => {
    host.handle('harness_claim_client_tool', (args) => ({ requestId: args.requestId, phase: 'copy_files', claimEpoch: 3 }));
    await runHostClientRequest(request({}), { sessionId: 's', auth });
    expect(callsOf(host, 'harness_claim_client_tool')[0]!.args).toEqual({ sessionId: 's', generation: 2, requestId: 'req-1', clientInstanceId });
    expect(callsOf(host, 'execute_corvi_core_tool')[0]!.args.request).toMatchObject({ toolUseId: 'req-1', localRunId: 'cancel-1', idempotencyKey: 'r:req-1' });
    expect(callsOf(host, 'harness_client_tool_result')[0]!.args).toMatchObject({
      sessionId: 's',
      generation: 2,
      requestId: 'req-1',
      claimEpoch: 3,
      phase: 'copy_files',
      output: { ok: true, toolName: 'copy_files', summary: 'Copied.' },
    });
  });

  it.each([
    ['a claim with epoch 0', { requestId: 'req-1', phase: 'copy_files', claimEpoch: 0 }, snapshot()],
    ['a claim of another request', { requestId: 'req-2', phase: 'copy_files', claimEpoch: 1 }, snapshot()],
    ['a snapshot of another generation', { requestId: 'req-1', phase: 'copy_files', claimEpoch: 1 }, snapshot({ generation: 3 })],
    ['a snapshot of another account', { requestId: 'req-1', phase: 'copy_files', claimEpoch: 1 }, snapshot({ clientConfig: { accountId: 'other', nativeSessionGeneration: 1 } })],
  ])('sends nothing after %s', async (_name, claim, snap) => {
    host.handle('harness_snapshot', () => snap);
    host.handle('harness_claim_client_tool', () => claim);
    await runHostClientRequest(request({}), { sessionId: 's', auth });
    expect(callsOf(host, 'execute_corvi_core_tool')).toHaveLength(0);
    expect(callsOf(host, 'harness_client_tool_result')).toHaveLength(0);
  });

  it('abandons a request found committing, unless the native side commits it', async () => {
    await runHostClientRequest(request({ status: 'committing' }), { sessionId: 's', auth });
    await runHostClientRequest(request({ status: 'committing', nativeCommit: true, requestId: 'req-2' }), { sessionId: 's', auth });
    expect(callsOf(host, 'harness_abandon_client_tool').map((call) => call.args)).toEqual([{ sessionId: 's', generation: 2, requestId: 'req-1' }]);
    expect(callsOf(host, 'harness_claim_client_tool')).toHaveLength(0);
  });
});

describe('answerHostControl', () => {
  const control = (kind: string): HarnessEvent => ({ sessionId: 's', generation: 2, sequence: 5, type: 'host.control', payload: { kind, controlId: 'ctl-1' } });

  it.each([
    ['a context control with the turn context', 'context', () => Promise.resolve({ ok: true, context: 'ctx' }), { ok: true, context: 'ctx' }],
    ['a context control without one', 'context', undefined, { ok: false, error: { code: 'TURN_CONTEXT_UNAVAILABLE' } }],
    ['an unknown kind', 'reboot', undefined, { ok: false, error: { code: 'HOST_CONTROL_UNAVAILABLE' } }],
  ])('answers %s', async (_name, kind, prepareTurnContext, output) => {
    await answerHostControl(control(kind), { sessionId: 's', auth, prepareTurnContext });
    expect(callsOf(host, 'harness_control_result')[0]!.args).toEqual({ sessionId: 's', generation: 2, controlId: 'ctl-1', output });
  });
});

describe('answerHarnessQuestion', () => {
  it('answers a claimed question with its phase and epoch, and a live one with harness_answer', async () => {
    const record = newRecord({ cursor: { generation: 2, sequence: 9 } });
    record.restoredQuestions.add('q-claimed');
    record.clientPhases.set('q-claimed', 'approval');
    const answered = vi.fn();
    record.answered = answered;
    sessions.set('s', record);
    host.handle('harness_claim_client_tool', (args) => ({ requestId: args.requestId, phase: 'approval', claimEpoch: 2 }));
    await answerHarnessQuestion('s', 'q-claimed', 'Approve plan');
    await answerHarnessQuestion('s', 'q-live', 'Blue');
    expect(callsOf(host, 'harness_client_tool_result')[0]!.args).toEqual({
      sessionId: 's',
      generation: 2,
      requestId: 'q-claimed',
      claimEpoch: 2,
      phase: 'approval',
      output: { answer: 'Approve plan' },
    });
    expect(callsOf(host, 'harness_answer')[0]!.args).toEqual({ sessionId: 's', requestId: 'q-live', answer: 'Blue', generation: 2 });
    expect(record.restoredQuestions.has('q-claimed')).toBe(false);
    expect(answered.mock.calls).toEqual([['q-claimed'], ['q-live']]);
  });
});

describe('injectSteeringMessage', () => {
  const message = { sessionId: 's', runId: 'r', messageId: 'm-1', prompt: 'Also the logo' };

  beforeEach(() => activate('r', 's', () => true));

  it('is accepted when input.injected names the message, even before the send returns', async () => {
    host.handle('harness_inject', () => {
      host.deliver('corvi-harness-event', { sessionId: 's', type: 'input.injected', payload: { messageId: 'm-1', accepted: true } });
      return null;
    });
    await expect(injectSteeringMessage(message)).resolves.toBe(true);
  });

  it('gives false when the run ends first, after 5 s of silence, or for a run that is not active', async () => {
    host.handle('harness_inject', () => {
      host.deliver('corvi-harness-event', { sessionId: 's', runId: 'r', type: 'turn.completed', payload: {} });
      return null;
    });
    await expect(injectSteeringMessage(message)).resolves.toBe(false);
    vi.useFakeTimers();
    host.handle('harness_inject', () => null);
    const silent = injectSteeringMessage(message);
    await vi.advanceTimersByTimeAsync(5000);
    await expect(silent).resolves.toBe(false);
    vi.useRealTimers();
    await expect(injectSteeringMessage({ ...message, runId: 'other' })).resolves.toBe(false);
  });
});
