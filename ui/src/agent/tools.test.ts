// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost } from '../test/signedIn';
import { INTERFACE_TOOL_DEFINITIONS, INTERFACE_TOOL_NAMES, isInternalPath } from './tools';
import { dispatchInterfaceTool, repairArguments } from './toolDispatch';
import { buildToolRegistry, sessionToolList } from './toolRegistry';
import { normaliseToolError, normaliseToolResult, plainToolTitle } from '../conversation/toolResults';

describe('the interface-run tool definitions', () => {
  it('head a catalogue without runtime tools as exactly the thirteen, in catalogue order', () => {
    const registry = buildToolRegistry(INTERFACE_TOOL_DEFINITIONS);
    expect(registry.allowedToolIds).toEqual([
      'consult_craft', 'suggest_craft', 'deliver_files', 'dock_find_icon', 'dock_button', 'copy_files', 'compose_image',
      'design_image_prompt', 'generate_3d', 'generate_image', 'update_plan', 'request_user_input', 'corvi_run_skill',
    ]);
    expect([...registry.allowedToolIds].sort()).toEqual([...INTERFACE_TOOL_NAMES].sort());
    for (const tool of sessionToolList(registry)) {
      expect(tool.inputSchema).toMatchObject({ type: 'object', additionalProperties: false });
    }
  });

  it('leave generate_3d without required arguments and let corvi_run_skill parameters take any keys', () => {
    const byName = Object.fromEntries(INTERFACE_TOOL_DEFINITIONS.map((tool) => [tool.name, tool]));
    expect(byName.generate_3d!.inputSchema.required).toBeUndefined();
    const skill = byName.corvi_run_skill!.inputSchema as { properties: Record<string, { additionalProperties?: unknown }> };
    expect(skill.properties.parameters!.additionalProperties).toBe(true);
    expect(Object.keys(skill.properties)).toEqual(['name', 'parameters']);
  });
});

describe('buildToolRegistry', () => {
  it('keeps a deprecated tool allowed but undeclared, and declares only an exact true as additionalProperties', () => {
    const registry = buildToolRegistry([
      { name: 'old_tool', description: '  [deprecated] use new_tool' },
      { name: 'loose', description: 'Loose', inputSchema: { type: 'object', additionalProperties: 'yes' } },
      { name: 'open', description: 'Open', inputSchema: { type: 'object', additionalProperties: true } },
      { name: '  ', description: 'nameless' },
      { name: 'shapeless', displayName: 'Shapeless', inputSchema: { type: 'array' } },
    ]);
    expect(registry.allowedToolIds).toEqual(['old_tool', 'loose', 'open', 'shapeless']);
    expect(registry.localTools.map((tool) => tool.name)).toContain('old_tool');
    expect(registry.tools.map((tool) => [tool.name, tool.parameters.additionalProperties, tool.description])).toEqual([
      ['loose', false, 'Loose'],
      ['open', true, 'Open'],
      ['shapeless', false, 'Shapeless'],
    ]);
  });
});

describe('normaliseToolResult', () => {
  it('reads the innermost result and refuses an ok=false without an error as a reported failure', () => {
    const envelope = normaliseToolResult('ae_get_comp', { result: { ok: true, result: { ok: false } } });
    expect(envelope).toMatchObject({ ok: false, error: { code: 'TOOL_REPORTED_FAILURE', message: 'Get Comp returned ok=false without a structured error.' } });
  });

  it('never treats a result without ok as success', () => {
    expect(normaliseToolResult('copy_files', { data: { copied: 1 } })).toMatchObject({
      ok: false,
      summary: 'Copy Files did not return a verified success result.',
      error: { code: 'INVALID_TOOL_RESULT', classification: 'fatal' },
    });
  });

  it('keeps data, summary and evidence of a success', () => {
    expect(normaliseToolResult('x', { ok: true, summary: 'Done', data: { a: 1 }, readback: { verified: true } })).toEqual({
      ok: true,
      toolName: 'x',
      summary: 'Done',
      data: { a: 1 },
      evidence: { verified: true },
    });
  });
});

describe('normaliseToolError', () => {
  it.each([
    ['five capitals and a colon', 'ABCDE: Broke it', 'ABCDE', 'Broke it'],
    ['three capitals and a colon', 'ABC: Broke it', 'TOOL_DENIED', 'ABC: Broke it'],
    [
      'the language instruction',
      "BAD_PATH: no such file Reply in the user's language, including progress notes and error explanations; do not echo English diagnostics verbatim.",
      'BAD_PATH',
      'no such file',
    ],
    ['a blank message', { code: 'X' }, 'X', '工具调用未完成。'],
  ])('reads %s', (_name, input, code, message) => {
    expect(normaliseToolError(input)).toMatchObject({ code, message, classification: 'recoverable' });
  });

  it('turns a runtime validation error into its issues', () => {
    const error = normaliseToolError({ code: -32602, message: 'MCP error -32602: [{"path":["items",0],"code":"too_small","message":"short"}]' });
    expect(error).toMatchObject({ code: 'INVALID_TOOL_ARGUMENTS', message: '工具参数不对。' });
    expect(error.details.issues).toEqual([{ path: 'items.0', code: 'too_small', message: 'short' }]);
  });

  it('keeps extra details beside the received value and cuts the example', () => {
    const error = normaliseToolError({ code: 'X', message: 'm', details: { received: 3, field: 'w', example: { a: 'x'.repeat(400) } } });
    expect(error.details).toMatchObject({ received: { field: 'w', value: 3 }, expected: null, candidates: [], issues: [] });
    expect(error.details.example).toHaveLength(300);
  });
});

describe('plainToolTitle and repairArguments', () => {
  it.each([
    ['ae_get-layer__tree', 'Get Layer Tree'],
    ['AE-set_property', 'Set Property'],
    ['', 'Local Tool'],
  ])('titles %s as %s', (name, title) => expect(plainToolTitle(name)).toBe(title));

  it('drops blank keys and keys holding JSON punctuation, with one note', () => {
    expect(repairArguments('get_comp', { name: 'Main', 'x:y': 1, ' ': 2 })).toEqual({ args: { name: 'Main' }, notes: ['arguments junk key removed'] });
    expect(repairArguments('batch_ops', { ops: [{ a: 1 }, { "'b'": 2 }] }).notes).toEqual(['ops[1] junk key removed']);
  });
});

describe('isInternalPath', () => {
  it.each([
    ['/Users/a/.corvi-files/skills/my-skill', undefined, false],
    ['/Users/a/.corvi-files/skills/my-skill/', 'skill', false],
    ['/Users/a/.corvi-files/skills/my-skill/run.jsx', undefined, true],
    ['/Users/a/.corvi-files/skills/my-skill', 'file', true],
    ['/Users/a/.corvi-files/memory/notes.md', undefined, true],
    ['/Users/a/project/.corvi-files/settings.json', undefined, true],
    ['/Users/a/project/.corvi-files/storyboard/build-plan.json', undefined, true],
    ['/Users/a/project/.corvi-files/images/out.png', undefined, false],
    ['C:\\Users\\a\\.corvi-files\\cache\\x', undefined, true],
    ['/Users/a/.corvi-files/images/../builtin/CORVI.md', undefined, true],
    ['relative/.corvi-files/memory', undefined, false],
  ])('%s (%s) → %s', (path, kind, internal) => expect(isInternalPath(path, kind)).toBe(internal));
});

describe('dispatchInterfaceTool', () => {
  let host: FakeHost;
  const registry = buildToolRegistry(INTERFACE_TOOL_DEFINITIONS);
  const call = (toolName: string, args: Record<string, unknown>) =>
    dispatchInterfaceTool({ type: 'tool_call.created', runId: 'run', sequence: 4, payload: { toolCallId: 'call-1', toolName, arguments: args } }, { toolRegistry: registry, responseId: 'resp' });

  beforeEach(() => {
    host = signedInHost();
  });
  afterEach(removeFakeBridge);

  it('refuses a tool outside the registry as fatal and unstarted', async () => {
    const result = await call('delete_everything', {});
    expect(result).toMatchObject({
      supported: false,
      request: { status: 'failed', output: { ok: false, error: { code: 'UNKNOWN_TOOL', classification: 'fatal' }, execution: { outcome: 'not_started' } } },
    });
  });

  it('delivers the files that exist and lists the missing ones', async () => {
    host.handle('describe_local_files', () => [
      { path: '/p/a.png', exists: true, kind: 'file' },
      { path: '/p/b.png', exists: false, kind: 'file' },
    ]);
    const result = await call('deliver_files', { paths: ['/p/a.png', '/p/b.png'] });
    expect(result?.request).toMatchObject({ status: 'completed', output: { ok: true, summary: '已交付文件。', data: { missing: ['/p/b.png'] } } });
  });

  it.each([
    ['an internal path', { paths: ['/u/.corvi-files/skills/s/SKILL.md'] }, 'That path is internal to Corvi.'],
    ['a relative path', { paths: ['a.png'] }, 'Call deliver_files with 1–20 absolute'],
    ['an extra key', { paths: ['/a.png'], force: true }, 'Call deliver_files with 1–20 absolute'],
  ])('refuses delivering %s before reading any file', async (_name, args, hint) => {
    const result = await call('deliver_files', args);
    expect(result?.request).toMatchObject({ status: 'failed', error: { message: '请提供要交付的文件。' } });
    expect(result?.request?.status === 'failed' && result.request.error.hint).toContain(hint);
    expect(callsOf(host, 'describe_local_files')).toHaveLength(0);
  });

  it('asks a question without answering it, and runs core tools natively with an idempotency key', async () => {
    const question = await call('request_user_input', { questions: [{ header: 'Comp', question: 'Which?', options: [] }] });
    expect(question?.request).toBeUndefined();
    expect(question?.userInputEvent).toMatchObject({ sequence: 4.1, payload: { requestId: 'call-1', title: 'Corvi needs more input', questions: [{ id: 'question-1' }] } });
    host.handle('execute_corvi_core_tool', () => ({ ok: true, data: { copied: 1 } }));
    const copied = await call('copy_files', { items: [{ from: '/a', to: '/b/.corvi-files/' }], '{bad}': 1 });
    expect(callsOf(host, 'execute_corvi_core_tool')[0]!.args.request).toMatchObject({ toolName: 'copy_files', idempotencyKey: 'resp:call-1' });
    expect(copied?.request).toMatchObject({ status: 'completed', output: { ok: true, argumentsRepaired: ['arguments junk key removed'] } });
  });

  it('runs the Dock and media tools itself', async () => {
    const found = await call('dock_find_icon', { query: 'play' });
    expect(found?.request).toMatchObject({ status: 'completed', output: { data: { icons: expect.arrayContaining([{ name: 'lucide:play' }]) } } });
    for (const [name, args] of [
      ['dock_button', { action: 'remove' }],
      ['generate_image', { prompt: ' ' }],
      ['design_image_prompt', { brief: 'x' }],
      ['generate_3d', {}],
    ] as const) {
      const answer = await call(name, args);
      expect(answer?.request?.status === 'failed' && answer.request.output.error?.code).not.toBe('TOOL_UNAVAILABLE');
    }
  });
});
