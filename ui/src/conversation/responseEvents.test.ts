import { describe, expect, it } from 'vitest';
import { compactOutput, STRIPPED_DATA_URL } from './outputCompaction';
import { convertResponseEvents, ResponseEventConverter } from './responseEvents';
import { validateStoryboard } from './storyboard';

const raw = (type: string, payload: object = {}, extra: object = {}) => ({
  type,
  responseId: 'resp-1',
  createdAt: '2025-01-01T00:00:00.000Z',
  payload,
  ...extra,
});
const types = (events: { type: string }[]) => events.map((event) => event.type);

describe('stored responses and the harness give the same conversation events', () => {
  // A stored response as the server keeps it, and the same turn as the turn
  // driver hands it over from the harness (renamed type field, nested data).
  const turn: [string, object][] = [
    ['response.in_progress', {}],
    ['message.delta', { delta: 'Hel', messageId: 'm1' }],
    ['message.delta', { delta: 'lo', messageId: 'm1' }],
    ['message.completed', { messageId: 'm1' }],
    ['tool_call.created', { toolCallId: 'c1', toolName: 'ae_set_property', arguments: '{"value":1}' }],
    [
      'tool_result.completed',
      { toolCallId: 'c1', output: { ok: true, data: { value: 1 }, execution: { durationMs: 12 } } },
    ],
    ['response.usage', { usage: { scope: 'turn', credits: 3, inputTokens: 10, billingMode: 'odd' } }],
    ['turn.completed', { summary: 'All set', suggestions: ['Next?', ''] }],
  ];
  const stored = turn.map(([type, payload], index) => raw(type, payload, { sequence: index + 1 }));
  const harness = turn.map(([type, payload], index) => ({
    eventType: type,
    sequence: index + 1,
    data: { responseId: 'resp-1', createdAt: '2025-01-01T00:00:00.000Z', data: payload },
  }));

  it('converts both forms alike', () => {
    const fromStore = convertResponseEvents(stored, 'en');
    expect(convertResponseEvents(harness, 'en')).toEqual(fromStore);
    expect(types(fromStore)).toEqual([
      'agent.thinking',
      'conversation.message.delta',
      'conversation.message.delta',
      'conversation.message',
      'tool.started',
      'tool.completed',
      'usage.reported',
      'task.completed',
    ]);
    expect(fromStore[3]).toMatchObject({ text: 'Hello', messageId: 'm1' });
    expect(fromStore[4]).toMatchObject({ call: { id: 'c1', displayName: 'Set Property', arguments: { value: 1 } } });
    expect(fromStore[5]).toMatchObject({
      callId: 'c1',
      result: { output: { value: 1 }, durationMs: 12, summary: 'Tool completed.' },
    });
    expect(fromStore[6]).toEqual({
      type: 'usage.reported',
      usage: { scope: 'turn', credits: 3, inputTokens: 10, responseId: 'resp-1' },
      key: 'resp-1:7',
    });
    expect(fromStore[7]).toMatchObject({
      result: {
        title: 'Done',
        summary: 'All set',
        followUps: ['Next?'],
        kind: 'turn',
        runId: 'resp-1',
        terminalStatus: 'completed',
      },
    });
  });
});

describe('stream rules', () => {
  it('drops deltas after the turn ended but still applies a completed message', () => {
    const events = convertResponseEvents(
      [
        raw('turn.completed'),
        raw('message.delta', { delta: 'late' }),
        raw('thinking.delta', { delta: 'x' }),
        raw('message.completed', { text: 'Final' }),
      ],
      'en',
    );
    expect(types(events)).toEqual(['task.completed', 'conversation.message']);
  });

  it('emits a repeated completed message but drops later deltas of its id', () => {
    const events = convertResponseEvents(
      [
        raw('message.completed', { text: 'A', messageId: 'm' }),
        raw('message.completed', { text: 'B', messageId: 'm' }),
        raw('message.delta', { delta: 'C', messageId: 'm' }),
      ],
      'en',
    );
    expect(events.map((event) => event.text)).toEqual(['A', 'B']);
  });

  it.each<[string, object, string[]]>([
    [
      'a client cancel produces nothing and keeps the stream open',
      { reason: 'client_cancelled' },
      ['conversation.message.delta'],
    ],
    ['a cancel without a reason likewise', {}, ['conversation.message.delta']],
    ['a cancel for another reason ends it', { reason: 'server_shutdown' }, ['task.failed']],
  ])('%s', (_, payload, expected) => {
    const events = convertResponseEvents(
      [raw('response.cancelled', payload), raw('message.delta', { delta: 'x' })],
      'en',
    );
    expect(types(events)).toEqual(expected);
  });

  it('keys events without a sequence uniquely', () => {
    const converter = new ResponseEventConverter('en');
    const [first] = converter.convert(raw('thinking.delta', { delta: 'a' }));
    const [second] = converter.convert(raw('thinking.delta', { delta: 'a' }));
    expect(first!.key).toMatch(/^resp-1:local-/);
    expect(first!.key).not.toBe(second!.key);
  });
});

describe('tool results', () => {
  const result = (payload: object) =>
    convertResponseEvents([raw('tool_result.completed', { toolCallId: 'c', ...payload })], 'en')[0]!;

  it.each<[string, object, string]>([
    ['an output without a boolean ok is completed', { output: { ok: 'yes' } }, 'tool.completed'],
    ['a failed status fails even without an envelope', { status: 'failed', output: 'oops' }, 'tool.failed'],
    [
      'an envelope with ok false fails',
      { output: { ok: false, error: { code: 'AE_SCRIPT_ERROR', message: 'bad' } } },
      'tool.failed',
    ],
  ])('%s', (_, payload, type) => {
    expect(result(payload).type).toBe(type);
  });

  it('builds the failure record from the envelope first, then the payload', () => {
    const event = result({
      output: {
        ok: false,
        data: { image: 'data:image/png;base64,AAAA' },
        error: {
          code: 'AE_SCRIPT_ERROR',
          message: 'Script threw',
          hint: 'Check line 3',
          classification: 'fatal',
          details: { line: 3 },
        },
        execution: { outcome: 'completed', durationMs: 40 },
        evidence: { verified: false, reason: 'mismatch' },
      },
      error: { code: 'OTHER', message: 'ignored' },
    });
    expect(event.error).toMatchObject({
      title: 'After Effects returned an error',
      message: 'Script threw',
      hint: 'Check line 3',
      code: 'AE_SCRIPT_ERROR',
      classification: 'fatal',
      details: { line: 3 },
      output: { image: STRIPPED_DATA_URL },
      outcome: 'completed',
      durationMs: 40,
      evidence: { verified: false, reason: 'mismatch' },
    });
  });

  it.each<[string, object, string]>([
    ['the payload summary', { summary: 'Moved layer' }, 'Moved layer'],
    [
      'the output summary over the placeholder',
      { summary: 'Tool result recorded.', output: { ok: true, summary: 'Read comp' } },
      'Read comp',
    ],
    ['the named tool', { output: { ok: true, toolName: 'ae_get_comp' } }, 'Get Comp completed.'],
    ['the placeholder as a last resort', { resultSummary: 'Tool result recorded.' }, 'Tool result recorded.'],
  ])('summary from %s', (_, payload, summary) => {
    expect(result(payload)).toMatchObject({ result: { summary } });
  });
});

describe('plans, questions and failures', () => {
  it('turns a free-text plan of three lines into three read steps, the first running', () => {
    const [plan] = convertResponseEvents(
      [raw('plan.updated', { explanation: '1. Read the comp\n2. Add glow\n- Render' })],
      'en',
    );
    expect(plan).toMatchObject({ planId: 'active-plan', title: 'Plan' });
    expect(plan!.steps).toEqual([
      { id: 'plan-step-1', label: 'Read the comp', state: 'in_progress', status: 'running', kind: 'read' },
      { id: 'plan-step-2', label: 'Add glow', state: 'pending', status: 'todo', kind: 'read' },
      { id: 'plan-step-3', label: 'Render', state: 'pending', status: 'todo', kind: 'read' },
    ]);
  });

  it('maps listed step states and skips steps without a label', () => {
    const [plan] = convertResponseEvents(
      [
        raw('plan.created', {
          id: 'p9',
          source: 'evidence',
          status: 'active',
          steps: [{ step: 'A', status: 'done', kind: 'edit' }, { note: 'x' }, { title: 'B', state: 'skip' }],
        }),
      ],
      'zh-CN',
    );
    expect(plan).toMatchObject({ planId: 'p9', title: '计划', source: 'evidence', planStatus: 'active' });
    expect(plan!.steps).toMatchObject([
      { id: 'plan-step-1', label: 'A', state: 'completed', status: 'done', kind: 'edit' },
      { id: 'plan-step-3', label: 'B', state: 'skipped', status: 'todo' },
    ]);
  });

  const board = {
    directory: '/tmp/board',
    title: 'Intro',
    planHash: 'a'.repeat(64),
    format: 'svg',
    comp: { width: 1920, height: 1080, fps: 30, durationFrames: 90 },
    palette: ['#112233'],
    beats: [{ start: 0, end: 30, action: 'Logo in' }],
  };
  it.each<[string, object, boolean]>([
    ['a valid storyboard', board, true],
    ['a palette of 13 colours', { ...board, palette: Array(13).fill('#112233') }, false],
    ['a beat ending before it starts', { ...board, beats: [{ start: 30, end: 10, action: 'x' }] }, false],
    ['a key shot outside its folders', { ...board, keyShots: [{ description: 'x', imagePath: '../x.svg' }] }, false],
  ])('storyboard: %s', (_, storyboard, kept) => {
    const [question] = convertResponseEvents(
      [raw('user_input.requested', { questions: [{ header: 'Style?', options: [{ label: 'A' }, {}] }], storyboard })],
      'en',
    );
    expect(question!.request).toMatchObject({
      id: 'user-input-unknown',
      title: 'Choose an option',
      questions: ['Style?'],
    });
    expect((question!.request as { storyboard?: unknown }).storyboard !== undefined).toBe(kept);
    expect(validateStoryboard(storyboard)?.image ?? null).toBe(kept ? '' : null);
  });

  it.each<[string, string, object, object]>([
    [
      'a 503 gets the provider capacity texts',
      'response.failed',
      { status: 503, error: { code: 'anything' } },
      {
        title: 'Model service unavailable',
        code: 'PROVIDER_CAPACITY_EXHAUSTED',
        kind: 'failed',
        recoveryActions: ['Retry', 'Open Settings'],
      },
    ],
    [
      'an aborted turn is cancelled',
      'turn.aborted',
      { status: 503 },
      { title: 'Stopped', kind: 'cancelled', httpStatus: 503, recoveryActions: ['Retry'] },
    ],
    [
      'missing credits carry the balance',
      'turn.failed',
      { message: 'No credits', error: { code: 'insufficient_credits', details: { balance: 2, minimumRequired: 5 } } },
      { title: 'Turn failed', message: 'No credits', credits: { balance: 2, minimumRequired: 5 } },
    ],
  ])('%s', (_, type, payload, expected) => {
    const [event] = convertResponseEvents([raw(type, payload, { runId: 'run-1', sequence: 4 })], 'en');
    expect(event!.error).toMatchObject({ ...expected, responseId: 'resp-1', runId: 'run-1' });
    expect((event!.error as { details: string[] }).details).toContain('sequence: 4');
  });
});

describe('output compaction', () => {
  it.each<[string, unknown, unknown]>([
    [
      'a short value is kept with data URLs stripped',
      { a: ' data:text/plain;charset=utf-8,hi' },
      { a: STRIPPED_DATA_URL },
    ],
    [
      'long command output keeps the last 20 lines',
      { stdout: Array.from({ length: 600 }, (_, i) => `line ${i}`).join('\n') + '\n', exit_code: 2 },
      {
        stdout: Array.from({ length: 20 }, (_, i) => `line ${580 + i}`).join('\n'),
        stderr: '',
        exitCode: 2,
      },
    ],
    [
      'a long patch keeps its structured patch only',
      { structuredPatch: [1], text: 'x'.repeat(5000) },
      { structuredPatch: [1] },
    ],
  ])('%s', (_, value, expected) => {
    expect(compactOutput(value)).toEqual(expected);
  });

  it('cuts long text and keeps the first 50 batch operations in their short form', () => {
    expect(compactOutput('y'.repeat(5000))).toBe(`"${'y'.repeat(3999)}…`);
    const ops = Array.from({ length: 60 }, (_, index) => ({
      index,
      tool: 't'.repeat(300),
      ok: true,
      notRun: false,
      data: { layer: { name: 'L', id: 1, extra: 'z'.repeat(100) } },
    }));
    const compacted = compactOutput({ ops }) as { ops: object[]; detail: string };
    expect(compacted.ops).toHaveLength(50);
    expect(compacted.ops[0]).toEqual({
      index: 0,
      tool: 't'.repeat(240),
      ok: true,
      data: { layer: { name: 'L', id: 1 } },
    });
    expect(compacted.detail).toHaveLength(4001);
  });
});
