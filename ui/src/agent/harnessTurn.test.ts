// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { type HarnessScriptOptions, scriptHarness } from '../fake-bridge/harnessScript';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost } from '../test/signedIn';
import { turnPerfLogger, PERF_TURN_PREFIX } from '../stores/turnPerf';
import { answerHarnessQuestion } from './harnessAnswers';
import { type HarnessTurn, runHarnessTurn, STARTUP_TIMED_OUT, TURN_ALREADY_ACTIVE } from './harnessTurn';
import { activeRuns, resetSessionTable, sessions } from './sessionTable';
import { INTERFACE_TOOL_DEFINITIONS } from './tools';
import { buildToolRegistry } from './toolRegistry';

// The fake host's user is signed in without the native session file, so the
// sign-in generation is held current here.
vi.mock('../session/store', async (original) => ({
  ...(await original<typeof import('../session/store')>()),
  isAuthGenerationCurrent: () => true,
}));

const SESSION = 'conv-1';
let host: FakeHost;

beforeEach(() => {
  vi.useFakeTimers();
  host = signedInHost();
});

afterEach(() => {
  resetSessionTable();
  vi.useRealTimers();
  removeFakeBridge();
});

function turn(extra: Partial<HarnessTurn> = {}): HarnessTurn {
  return {
    config: { sessionId: SESSION, model: 'corvi-lite', toolExecution: 'host' },
    runId: 'run-1',
    prompt: 'Fix the title',
    startup: {},
    dispatch: {},
    ...extra,
  };
}

// Settles the promise jobs between timer steps.
const settle = () => vi.advanceTimersByTimeAsync(0);

function start(options: Omit<HarnessScriptOptions, 'sessionId'>, extra: Partial<HarnessTurn> = {}) {
  const script = scriptHarness(host, { sessionId: SESSION, ...options });
  const seen: string[] = [];
  const outcome = runHarnessTurn(turn({ onUiEvent: (event) => seen.push(event.type), ...extra }));
  outcome.catch(() => {});
  return { script, seen, outcome };
}

describe('runHarnessTurn', () => {
  it('starts the session, waits for ready, sends the turn and returns its events in order', async () => {
    const { outcome } = start({
      onTurn: ({ runId }, script) => {
        script.emit('assistant.delta', { messageId: 'm', delta: 'Looking ' }, runId);
        script.emit('tool.started', { toolCallId: 'call-1', toolName: 'get_project_info' }, runId);
        script.emit('tool.completed', { toolCallId: 'call-1', toolName: 'get_project_info', output: { ok: true, data: {} } }, runId);
        script.emit('assistant.message', { messageId: 'm', text: 'Looking done.' }, runId);
        script.emit('turn.completed', { stopReason: 'end_turn', summary: 'done' }, runId);
      },
    });
    const result = await outcome;
    expect(result.responseStatus).toBe('completed');
    expect(result.events.map((event) => event.type)).toEqual([
      'conversation.message.delta',
      'tool.started',
      'tool.completed',
      'conversation.message',
      'task.completed',
    ]);
    const commands = host.calls.map((call) => call.command).filter((name) => name.startsWith('harness_'));
    expect(commands).toEqual(['harness_start_session', 'harness_send_turn']);
    expect(callsOf(host, 'harness_send_turn')[0]!.args).toMatchObject({ sessionId: SESSION, runId: 'run-1', prompt: 'Fix the title' });
    expect(activeRuns.size).toBe(0);
  });

  it('fails with the start-up time-out when session.ready never comes, though the start returned', async () => {
    const { outcome } = start({ ready: false });
    await vi.advanceTimersByTimeAsync(29_999);
    expect(callsOf(host, 'harness_start_session')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await expect(outcome).rejects.toThrow(STARTUP_TIMED_OUT);
    expect(callsOf(host, 'harness_send_turn')).toHaveLength(0);
  });

  it('refuses a second turn in a session with an active run before sending anything', async () => {
    const first = start({});
    await settle();
    await expect(runHarnessTurn(turn({ runId: 'run-2' }))).rejects.toThrow(TURN_ALREADY_ACTIVE);
    expect(callsOf(host, 'harness_send_turn').map((call) => call.args.runId)).toEqual(['run-1']);
    first.script.emit('turn.completed', {}, 'run-1');
    await first.outcome;
  });
});

describe('the inactivity watchdog', () => {
  const message = (seconds: number) =>
    `No SDK activity for ${seconds} seconds. Retry to resume; read the current project state before repeating edits.`;

  it.each([
    ['silence after the start', [] as [string, Record<string, unknown>][], 90],
    [
      'silence after a failed tool',
      [
        ['tool.started', { toolCallId: 'c' }],
        ['tool.completed', { toolCallId: 'c', output: { ok: false } }],
      ] as [string, Record<string, unknown>][],
      90,
    ],
    [
      'silence after a successful tool',
      [
        ['tool.started', { toolCallId: 'c' }],
        ['tool.completed', { toolCallId: 'c', output: { ok: true } }],
      ] as [string, Record<string, unknown>][],
      150,
    ],
  ])('fails the turn after %s and cancels the session', async (_name, steps, seconds) => {
    const { outcome, seen } = start({ onTurn: ({ runId }, script) => steps.forEach(([type, payload]) => script.emit(type, payload, runId)) });
    await settle();
    await vi.advanceTimersByTimeAsync(seconds * 1000 - 1);
    expect(callsOf(host, 'harness_cancel')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    await expect(outcome).rejects.toThrow(message(seconds));
    expect(seen.at(-1)).toBe('task.failed');
    expect(callsOf(host, 'harness_cancel')).toHaveLength(1);
  });

  it('never fires while a tool runs, and counts 90 s again once it ends', async () => {
    const { outcome, script } = start({ onTurn: ({ runId }, s) => s.emit('tool.started', { toolCallId: 'long' }, runId) });
    await settle();
    await vi.advanceTimersByTimeAsync(600_000);
    script.emit('tool.completed', { toolCallId: 'long', output: { ok: false } }, 'run-1');
    await vi.advanceTimersByTimeAsync(89_999);
    expect(callsOf(host, 'harness_cancel')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    await expect(outcome).rejects.toThrow(message(90));
  });

  it('stops while a question is open and starts again once it is answered', async () => {
    const { outcome } = start({
      onTurn: ({ runId }, script) => script.emit('request_user_input', { requestId: 'q-1', questions: [] }, runId),
    });
    await settle();
    await vi.advanceTimersByTimeAsync(300_000);
    expect(callsOf(host, 'harness_cancel')).toHaveLength(0);
    await answerHarnessQuestion(SESSION, 'q-1', 'Yes');
    expect(callsOf(host, 'harness_answer')[0]!.args).toEqual({ sessionId: SESSION, requestId: 'q-1', answer: 'Yes', generation: 1 });
    await vi.advanceTimersByTimeAsync(90_000);
    await expect(outcome).rejects.toThrow(message(90));
  });
});

describe('a stopped turn', () => {
  it('rejects with an abort error, cancels the session and forgets its record', async () => {
    const controller = new AbortController();
    const { outcome } = start({}, { signal: controller.signal });
    await settle();
    controller.abort();
    await expect(outcome).rejects.toMatchObject({ name: 'AbortError', message: 'Aborted' });
    await settle();
    expect(callsOf(host, 'harness_cancel')).toHaveLength(1);
    expect(sessions.has(SESSION)).toBe(false);
  });
});

describe('the turn performance log', () => {
  it('marks the registration of an interface-run turn between ready and the send', async () => {
    host.handle('backend_register_session_turn', () => ({ ok: true }));
    const info = vi.spyOn(console, 'info').mockImplementation(() => {});
    const { script, outcome } = start(
      { toolExecution: 'webview' },
      {
        config: { sessionId: SESSION, model: 'corvi-lite', toolExecution: 'webview' },
        dispatch: { backendConfig: { baseUrl: 'http://127.0.0.1:9', modelId: 'corvi-lite' } as never },
        perf: turnPerfLogger(true),
      },
    );
    await vi.advanceTimersByTimeAsync(20);
    script.emit('turn.completed', {}, 'run-1');
    await outcome;
    const phases = info.mock.calls
      .map(([line]) => String(line))
      .filter((line) => line.startsWith(PERF_TURN_PREFIX))
      .map((line) => JSON.parse(line.slice(PERF_TURN_PREFIX.length)).phase as string);
    expect(callsOf(host, 'backend_register_session_turn')).toHaveLength(1);
    expect(phases.filter((phase) => ['harness.ready.after', 'backend.register', 'harness.send'].includes(phase))).toEqual([
      'harness.ready.after',
      'backend.register',
      'harness.send',
    ]);
  });
});

describe('tool invocations handed to the interface', () => {
  it('answers a tool through the dispatcher and the turn context in time, but not a late one', async () => {
    host.handle('execute_corvi_core_tool', () => ({ ok: true, summary: 'Copied.', data: {} }));
    let slowContext = false;
    const { script, outcome } = start(
      {
        toolExecution: 'webview',
        onTurn: ({ runId }, s) => {
          s.emit('tool.invoke', { requestId: 'copy', toolName: 'copy_files', arguments: { items: [] } }, runId);
          s.emit('tool.invoke', { requestId: 'ctx', toolName: 'corvi_hook_context' }, runId);
        },
      },
      {
        config: { sessionId: SESSION, model: 'corvi-lite', toolExecution: 'webview' },
        dispatch: { toolRegistry: buildToolRegistry(INTERFACE_TOOL_DEFINITIONS) },
        prepareTurnContext: () =>
          new Promise((resolve) => setTimeout(() => resolve({ ok: true, context: 'ctx' }), slowContext ? 2500 : 10)),
      },
    );
    await vi.advanceTimersByTimeAsync(20);
    expect(script.results.get('copy')).toMatchObject({ ok: true, toolName: 'copy_files', summary: 'Copied.' });
    expect(script.results.get('ctx')).toEqual({ ok: true, context: 'ctx' });
    slowContext = true;
    script.emit('tool.invoke', { requestId: 'ctx-late', toolName: 'corvi_hook_context' }, 'run-1');
    await vi.advanceTimersByTimeAsync(3000);
    expect(script.results.has('ctx-late')).toBe(false);
    script.emit('turn.completed', {}, 'run-1');
    await outcome;
  });
});
