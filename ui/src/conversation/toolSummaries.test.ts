import { describe, expect, it } from 'vitest';
import { TEXTS } from '../foundation/locale/texts';
import { elapsedMs, formatBytes, formatDuration, truncateText } from './formats';
import type { ThreadToolRecord, ToolCall } from './model';
import {
  batchOperations,
  commandFailed,
  planProgress,
  planStepRows,
  redactSecrets,
  scriptText,
  stepCount,
  targetPath,
  verificationBadge,
} from './toolRows';
import {
  groupTitle,
  groupVisibleCalls,
  isInternalBookkeepingPath,
  lineCount,
  normalisePath,
  resolveAgainstWorkdir,
  touchSummary,
} from './toolTouches';
import { toolDisplayTitle, toolKind, toolSummaryTitle } from './toolTitles';

const record = (name: string, args: unknown = {}, extra: Partial<ThreadToolRecord> = {}): ThreadToolRecord => ({
  call: { id: `${name}-${Math.random()}`, name, arguments: args } as ToolCall,
  status: 'completed',
  ...extra,
});

describe('titles', () => {
  it.each<[string, string, string]>([
    ['mcp__plugin_motion-kit_server__export_frame', 'en', 'motion-kit · export frame'],
    ['mcp__corvi-runtime__ae_set_current_time', 'en', 'Set Current Time'],
    ['mcp__corvi-runtime__AE-set_current_time', 'zh-CN', '设置当前时间'],
    ['remember', 'zh-CN', '记住偏好'],
    ['mcp__corvi-core__apply_patch', 'en', 'Modify File'],
    ['ae_my_new-tool', 'en', 'My New Tool'],
    ['run script', 'en', 'Run step'],
    ['', 'en', 'Tool'],
  ])('%s in %s', (name, locale, title) => {
    expect(toolDisplayTitle(name, locale as 'en' | 'zh-CN')).toBe(title);
  });

  it('has every tool title in both languages', () => {
    const keys = Object.keys(TEXTS.en).filter((key) => key.startsWith('thread.toolTitle.'));
    expect(keys.filter((key) => key.startsWith('thread.toolTitle.ae.'))).toHaveLength(85);
    expect(keys).toHaveLength(85 + 44);
    for (const key of keys) expect(TEXTS['zh-CN'][key]).toMatch(/\S/);
  });

  it.each<[string, unknown, string]>([
    ['ae_set_property', { keyframes: [1, 2, 3] }, 'Set keyframes × 3'],
    ['set_layer', { action: 'delete' }, 'Delete layers'],
    ['set_layer', { action: 'delete', effects: [] }, 'Set Layer'],
    ['add_texture_layers', { targets: [1, 2] }, 'Add texture layers × 2'],
    ['stagger_layers_or_keyframes', { mode: 'keyframes', layers: [1] }, 'Stagger'],
    ['create_text_layer', {}, 'Create text layers × 1'],
    ['mcp__corvi-runtime__ae_batch_ops', {}, 'Batch Edits'],
  ])('summary title of %s', (name, args, title) => {
    expect(toolSummaryTitle({ name, arguments: args }, 'en')).toBe(title);
  });

  it.each<[string, unknown, string]>([
    ['corvi_read_skill', {}, 'skill'],
    ['corvi_read_skill', { file: 'a.md' }, 'read'],
    ['Edit', {}, 'write'],
    ['exec_command', {}, 'command'],
    ['set_layer', {}, 'other'],
  ])('kind of %s', (name, args, kind) => {
    expect(toolKind(name, args)).toBe(kind);
  });
});

describe('paths and touches', () => {
  it.each<[string, string]>([
    ['a\\b\\..\\c', 'a/c'],
    ['../../x', '../../x'],
    ['/a/./b//c', '/a/b//c'],
  ])('normalises %s', (path, normalised) => {
    expect(normalisePath(path)).toBe(normalised);
  });

  it('resolves relative paths against the workdir and spots bookkeeping files', () => {
    expect(resolveAgainstWorkdir('src/../a.ts', { workdir: '/w' })).toBe('/w/a.ts');
    expect(resolveAgainstWorkdir('~/a.ts', { workdir: '/w' })).toBe('~/a.ts');
    for (const path of [
      '/p/.corvi-files/memory/x.md',
      '.corvi-files/cache/tmp.json',
      '/p/.corvi-files/cache/projects/abc/plans/p.md',
      '/x/corvi-snapshots/1.png',
      '/d/Vexaron_Bridge/dock.json',
    ]) {
      expect(isInternalBookkeepingPath(path)).toBe(true);
    }
    expect(isInternalBookkeepingPath('/p/.corvi-files/cache/projects/abc/notes.md')).toBe(false);
    expect([lineCount(''), lineCount('a\r\nb\r\n'), lineCount(3)]).toEqual([0, 2, undefined]);
  });

  it.each<[string, ThreadToolRecord, object]>([
    [
      'a read range',
      record(
        'Read',
        { file_path: 'a.ts', offset: 10, workdir: '/w' },
        { result: { output: { file: { numLines: 5 } } } },
      ),
      { kind: 'read', files: [{ path: '/w/a.ts', label: 'a.ts', range: { start: 10, end: 14 } }] },
    ],
    [
      'an edit',
      record('Edit', { file_path: '/a.ts', old_string: 'x\ny', new_string: 'z' }),
      { files: [{ added: 1, removed: 2 }] },
    ],
    [
      'a command',
      record('Bash', { command: '/usr/bin/python3 -v "tools/run it.py" --x' }),
      { kind: 'command', label: 'python3 run it.py', files: [] },
    ],
    [
      'a Skill',
      record('Skill', { skill: 'corvi:motion/logo' }, { result: { output: { data: { skillDir: '/skills/logo' } } } }),
      { kind: 'skill', label: 'logo', directory: '/skills/logo' },
    ],
    [
      'a patch',
      record('apply_patch', {
        patch: '*** Update File: a.ts\n+x\n+y\n-z\n*** Move to: b.ts\n*** Add File: .corvi-files/memory/m.md\n+q',
      }),
      { files: [{ path: 'b.ts', label: 'b.ts', added: 2, removed: 1 }] },
    ],
  ])('touch summary of %s', (_, call, expected) => {
    expect(touchSummary(call)).toMatchObject(expected);
  });
});

describe('groups', () => {
  it('folds reads of a Skill folder into the Skill call', () => {
    const skill = record('Skill', { skill: 'logo' }, { result: { output: { skillDir: '/s/logo' } } });
    const entries = groupVisibleCalls([
      skill,
      record('Read', { file_path: '/s/logo/a.md' }),
      record('Read', { file_path: '/s/logo/b.md' }),
      record('Read', { file_path: '/s/logo/a.md' }),
      record('Read', { file_path: '/other.md' }),
    ]);
    expect(entries.map((entry) => [entry.tool.call.name, entry.referenceCount])).toEqual([
      ['Skill', 2],
      ['Read', 0],
    ]);
    const noDirectory = groupVisibleCalls([
      record('Skill', { skill: 'logo' }),
      record('Read', { file_path: '/x/skills/logo/a.md' }),
    ]);
    expect(noDirectory[0]!.referenceCount).toBe(1);
  });

  it.each<[string, ThreadToolRecord[], string]>([
    [
      'three completed reads',
      [record('Read', { file_path: 'a' }), record('Read', { file_path: 'b' }), record('Read', { file_path: 'c' })],
      'Read 3 files',
    ],
    [
      'a running write',
      [record('Write', { file_path: '/x/out.txt', content: 'a' }, { status: 'running' })],
      'Writing out.txt',
    ],
    ['commands', [record('Bash', { command: 'ls' }), record('Bash', { command: 'pwd' })], 'Ran 2 commands'],
    ['asset tools', [record('generate_image'), record('design_image_prompt')], 'Generating assets (2)'],
    ['a batch and a frame check', [record('ae_batch_ops'), record('ae_snapshot_frame')], 'Build and check the frame'],
    ['read-only tools', [record('ae_get_comp'), record('find_layer')], 'Reading the project'],
    ['a single call', [record('ae_set_property', { keyframes: [1] })], 'Set keyframes × 1'],
    ['mixed edits', [record('set_layer'), record('create_mask')], 'Editing the comp'],
    [
      'a bookkeeping write next to an edit',
      [record('Write', { file_path: '/p/.corvi-files/plan/x.md' }), record('ae_get_comp')],
      'Reading the project',
    ],
  ])('%s', (_, calls, title) => {
    expect(groupTitle(calls, 'en')).toBe(title);
  });
});

describe('rows', () => {
  const batch = (output: unknown, status: ThreadToolRecord['status'] = 'completed') =>
    record(
      'ae_batch_ops',
      {
        ops: [
          { tool: 'set_property', args: { action: 'set', name: 'Glow' } },
          { tool: 'add_effect', args: {} },
          { tool: 'x', args: {} },
        ],
      },
      { status, result: { output } },
    );

  it('reads batch rows from the reported operations', () => {
    const rows = batchOperations(
      batch({
        ops: [
          { index: 0, ok: true, verification: { code: 'READBACK_MISMATCH', message: 'off' } },
          { index: 1, ok: true, notRun: true, data: { layer: { id: 7 } } },
        ],
      }),
    );
    expect(rows).toEqual([
      {
        index: 0,
        tool: 'set_property',
        ok: true,
        status: 'failed',
        action: 'set',
        target: 'Glow',
        error: 'off',
        errorCode: 'READBACK_MISMATCH',
      },
      { index: 1, tool: 'add_effect', ok: true, status: 'skipped', target: '#7' },
      { index: 2, tool: 'x', ok: false, status: 'skipped' },
    ]);
    expect(batchOperations(batch(undefined, 'running')).map((row) => row.status)).toEqual([
      'running',
      'running',
      'running',
    ]);
    expect(stepCount([batch(undefined), record('Read')])).toBe(4);
  });

  it.each<[string, ThreadToolRecord, boolean, string]>([
    ['a non-zero exit code', record('Bash', {}, { result: { output: { data: { exit_code: 2 } } } }), true, 'failed'],
    [
      'an exit message',
      record('Bash', {}, { status: 'failed', error: { title: 't', message: 'Process exited with code 1' } }),
      true,
      'failed',
    ],
    [
      'a denied command',
      record('Bash', {}, { status: 'failed', error: { title: 't', message: 'exit code: 3', code: 'TOOL_DENIED' } }),
      false,
      'failed',
    ],
    [
      'a deferred call',
      record(
        'ae_set_layer',
        {},
        {
          status: 'failed',
          error: { title: 't', message: '', outcome: 'not_started', code: 'DEFERRED_BY_USER_INPUT' },
        },
      ),
      false,
      'none',
    ],
    ['verified evidence', record('ae_set_layer', {}, { result: { evidence: { verified: true } } }), false, 'verified'],
    ['a recovered failure', record('ae_set_layer', {}, { status: 'failed', recovered: true }), false, 'none'],
  ])('%s', (_, call, failed, badge) => {
    expect(commandFailed(call)).toBe(failed);
    expect(verificationBadge(call)).toBe(badge);
  });

  it('shows script text, targets and redacted arguments', () => {
    expect(scriptText('exec_command', { cmd: 'ls' })).toBe('ls');
    expect(scriptText('anything', { jsx: ' ', code: 'app.project' })).toBe('app.project');
    expect(scriptText('set_layer', { code: 'x' })).toBeUndefined();
    expect(
      targetPath({
        target: {
          comp: { id: 3 },
          layer: { index: 2 },
          property: { matchNamePath: ['ADBE Transform Group', { matchName: 'ADBE Position' }] },
        },
      }),
    ).toBe('#3 › @2 › Position');
    expect(targetPath({ compName: 'Main', layer: 'Title' })).toBe('Main › Title');
    expect(
      redactSecrets({
        apiKey: 'k',
        Private_Key: 'p',
        nested: { list: Array.from({ length: 10 }, (_, i) => i), deep: { deeper: {} }, items: [[1, 2]] },
      }),
    ).toEqual({
      apiKey: '••••',
      Private_Key: '••••',
      nested: { list: '[10]', deep: '{…}', items: '[1]' },
    });
  });

  it('lists plan steps with their calls and frames', () => {
    const steps = [
      { id: 's1', label: 'Render', status: 'done' },
      { id: 's2', label: 'Check', state: 'in_progress' },
    ];
    const shot = record(
      'snapshot_frame',
      { planStepId: ' s2 ', path: '/f/a.PNG' },
      { result: { output: { data: { frames: [{ pngPath: '/f/b.png' }, { path: '/f/a.PNG' }] } } } },
    );
    const rows = planStepRows(steps, [shot]);
    expect(rows.map((row) => [row.number, row.state, row.tools.length, row.frames])).toEqual([
      [1, 'completed', 0, []],
      [2, 'in_progress', 1, ['/f/b.png', '/f/a.PNG']],
    ]);
    expect(planProgress(steps)).toEqual({ done: 1, total: 2, incomplete: true });
  });
});

describe('formats', () => {
  it.each<[number, string]>([
    [10240, '10 KB'],
    [1536, '1.5 KB'],
    [0, '0 B'],
    [-5, '0 B'],
    [512, '512 B'],
    [5 * 1024 ** 4, '5120 GB'],
  ])('bytes %d', (n, text) => {
    expect(formatBytes(n)).toBe(text);
  });

  it.each<[number | undefined, string | undefined]>([
    [75000, '1m 15s'],
    [840.4, '840ms'],
    [3240, '3.2s'],
    [42400, '42s'],
    [-1, undefined],
    [undefined, undefined],
  ])('duration %s', (ms, text) => {
    expect(formatDuration(ms)).toBe(text);
  });

  it('measures elapsed time and cuts text by characters', () => {
    expect(elapsedMs('2025-01-01T00:00:00Z', '2025-01-01T00:00:02Z')).toBe(2000);
    expect(elapsedMs('2025-01-01T00:00:02Z', Date.parse('2025-01-01T00:00:00Z'))).toBeUndefined();
    expect(truncateText('一二三四五', 3)).toBe('一二…');
    expect(truncateText('abc', 3)).toBe('abc');
  });
});
