// @vitest-environment jsdom
import { afterEach, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { ThreadToolRecord } from '../conversation/model';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { type IconCollection, loadIconCollection } from '../foundation/icons';
import { useAuthStore } from '../session/store';
import { dockText, emptyDock, parseDock } from '../stores/dock';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost, TEST_USER } from '../test/signedIn';
import { CONTENT_POLICY, checkContentPolicy } from './contentPolicy';
import { DockToolError } from './dockErrors';
import { applyDockChange, checkDockButton, findIcons, normaliseIcon, runDockButton, verifyCode } from './dockTools';
import { searchIcons } from './iconSearch';
import { sanitiseSvg } from './svgSanitise';

let icons: IconCollection;
beforeAll(async () => {
  icons = await loadIconCollection();
});

// The error a call throws, as { code, rule, ... } for table comparisons.
function thrown(run: () => unknown): DockToolError {
  try {
    run();
  } catch (error) {
    if (error instanceof DockToolError) return error;
    throw error;
  }
  throw new Error('nothing thrown');
}
async function rejected(run: () => Promise<unknown>): Promise<DockToolError> {
  try {
    await run();
  } catch (error) {
    if (error instanceof DockToolError) return error;
    throw error;
  }
  throw new Error('nothing thrown');
}

describe('icon search', () => {
  const scan = (query: string) => searchIcons(icons, query).find((entry) => entry.name === 'lucide:scan')!;

  it.each([
    ['scan', true],
    ['lucide:SCAN', true],
    ['scam', true],
    ['scna', false],
  ])('%s matches the scan icon: %s', (query, matches) => expect(scan(query).matches).toBe(matches));

  it('ranks the exact name first and matches a one-letter word in every name with a part containing it', () => {
    expect(searchIcons(icons, 'scan')[0]!.name).toBe('lucide:scan');
    const matched = new Set(searchIcons(icons, 'x').filter((entry) => entry.matches).map((entry) => entry.name));
    const containing = [...Object.keys(icons.icons), ...Object.keys(icons.aliases ?? {})].filter((name) =>
      name.split('-').some((part) => part.includes('x')),
    );
    expect(containing.length).toBeGreaterThan(10);
    for (const name of containing) expect(matched.has(`lucide:${name}`)).toBe(true);
  });
});

describe('dock_find_icon arguments', () => {
  it.each([
    ['an unknown key', { query: 'scan', size: 3 }, 'size', 'unknown_field', 'Only supply query'],
    ['symbols outside the allowed set', { query: 'scan!' }, 'query', 'icon_query', 'for example scan, locate'],
    ['only blanks and separators', { query: ' _-: ' }, 'query', 'icon_query', 'such as scan or text'],
    ['a limit of 13', { query: 'scan', limit: 13 }, 'limit', 'icon_limit', 'from 1 to 12'],
    ['a fractional limit', { query: 'scan', limit: 1.5 }, 'limit', 'icon_limit', 'from 1 to 12'],
  ])('refuses %s', (_name, args, field, rule, hint) => {
    const error = thrown(() => findIcons(icons, args));
    expect(error).toMatchObject({ code: 'INVALID_ARGUMENT', details: { field, rule } });
    expect(error.details?.hint).toContain(hint);
  });

  it('answers up to limit matching names, and candidates per word when nothing matches', () => {
    expect(findIcons(icons, { query: 'scan text', limit: 2 })[0]).toBe('lucide:scan-text');
    const error = thrown(() => findIcons(icons, { query: 'qqqqqqqq zzzzzzzz' }));
    expect(error).toMatchObject({ code: 'DOCK_ICON_NOT_FOUND', message: '没有找到合适的图标。' });
    expect(error.details?.candidates).toHaveLength(4);
  });
});

describe('SVG sanitising', () => {
  const svg = (inner: string, root = 'viewBox="0 0 24 24"') => `<svg xmlns="http://www.w3.org/2000/svg" ${root}>${inner}</svg>`;

  it('scales a 48 × 48 drawing by 0.5 into the 24 × 24 box and leaves a 24 × 24 one ungrouped', () => {
    expect(sanitiseSvg(svg('<rect width="48" height="48"/>', 'viewBox="0 0 48 48"'))).toBe(
      '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="currentColor"><g transform="matrix(0.5 0 0 0.5 0 0)"><g><rect width="48" height="48"/></g></g></svg>',
    );
    expect(sanitiseSvg(svg('<circle cx="12" cy="12" r="4"/>'))).toBe(
      '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="currentColor"><circle cx="12" cy="12" r="4"/></svg>',
    );
  });

  it('centres a wide drawing and keeps the root presentation on a group', () => {
    const out = sanitiseSvg(svg('<path d="M0 0h48"/>', 'viewBox="10 0 48 24" fill="none" stroke="#f00" stroke-width="2"'));
    expect(out).toContain('transform="matrix(0.5 0 0 0.5 -5 6)"');
    expect(out).toContain('<g fill="none" stroke="currentColor" stroke-width="2"><path d="M0 0h48"/></g>');
  });

  it('keeps only allowed values and elements', () => {
    const out = sanitiseSvg(
      svg(
        '<path d="M1 1L2 2" fill="red" stroke-linecap="blunt" transform="rotate(45 12 12) scale(2)"/><path fill="none"/>' +
          '<svg><rect width="1" height="1"/></svg><text>Hi</text><polygon points="1,1 2,2 3,1" opacity="0.5; x"/>',
      ),
    );
    expect(out).toBe(
      '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" fill="currentColor"><path d="M1 1L2 2" fill="currentColor" transform="rotate(45 12 12) scale(2)"/><polygon points="1,1 2,2 3,1"/></svg>',
    );
  });

  it.each([
    ['a text-only drawing', svg('<text x="1">A</text>'), 'svg_empty'],
    ['over 4 KiB', svg(`<path d="M${' 1'.repeat(2100)}"/>`), 'svg_size'],
    ['an entity', svg('<path d="M1 1"/>&amp;'), 'svg_entity'],
    ['a document type', `<!DOCTYPE svg>${svg('<path d="M1 1"/>')}`, 'svg_entity'],
    ['a processing instruction', `<?xml version="1.0"?>${svg('<path d="M1 1"/>')}`, 'svg_entity'],
    ['a root other than svg', '<g xmlns="http://www.w3.org/2000/svg"><path d="M1 1"/></g>', 'svg_document'],
    ['broken XML', '<svg><path></svg>', 'svg_document'],
    ['a script', svg('<script>alert(1)</script>'), 'svg_active_element'],
    ['an animation', svg('<path d="M1 1"><animateTransform/></path>'), 'svg_active_element'],
    ['a link', svg('<a><path d="M1 1"/></a>'), 'svg_active_element'],
    ['an event handler', svg('<path d="M1 1" onclick="x()"/>'), 'svg_active_attribute'],
    ['a prefixed href', svg('<path d="M1 1" xlink:href="#a"/>', 'xmlns:xlink="http://www.w3.org/1999/xlink"'), 'svg_namespace'],
    ['an href', svg('<path d="M1 1" href="#a"/>'), 'svg_active_attribute'],
    ['a url() fill', svg('<path d="M1 1" fill="url( #g)"/>'), 'svg_active_attribute'],
    ['a javascript reference', svg('<path d="M1 1" class="javascript:x"/>'), 'svg_active_attribute'],
    ['a namespace declared inside', svg('<g xmlns="http://www.w3.org/2000/svg"><path d="M1 1"/></g>'), 'svg_namespace'],
  ])('refuses %s', (_name, input, rule) => {
    expect(thrown(() => sanitiseSvg(input))).toMatchObject({ code: 'INVALID_ARGUMENT', message: '请调整按钮图标。', details: { field: 'icon.svg', rule } });
  });
});

describe('icon normalisation', () => {
  it('resolves a library icon and an alias to the same sanitised drawing', async () => {
    const alias = Object.entries(icons.aliases ?? {}).find(([, { parent }]) => parent in icons.icons)!;
    const [byAlias, byName] = await Promise.all([
      normaliseIcon({ type: 'icon', name: `lucide:${alias[0]}` }),
      normaliseIcon({ type: 'icon', name: `lucide:${alias[1].parent}` }),
    ]);
    expect(byAlias).toEqual(byName);
    expect(byName.svg).toMatch(/^<svg xmlns="http:\/\/www.w3.org\/2000\/svg" viewBox="0 0 24 24" fill="currentColor">.*stroke="currentColor"/);
  });

  it.each([
    ['a text', 'scan', 'icon', 'icon_shape'],
    ['a text icon', { type: 'text', text: 'A' }, 'icon.type', 'text_icon_retired'],
    ['an icon with extra keys', { type: 'icon', name: 'lucide:scan', color: 'red' }, 'icon.name', 'icon_name'],
    ['an unknown name', { type: 'icon', name: 'lucide:scann' }, 'icon.name', 'icon_unknown'],
    ['an svg with extra keys', { type: 'svg', svg: '<svg/>', size: 2 }, 'icon', 'icon_shape'],
  ])('refuses %s', async (_name, icon, field, rule) => {
    const error = await rejected(() => normaliseIcon(icon));
    expect(error.details).toMatchObject({ field, rule });
    if (rule === 'icon_unknown') expect((error.details?.candidates as string[])[0]).toBe('lucide:scan');
  });
});

describe('content policy', () => {
  it.each([
    ['external_resource', 'var u = "https://example.com/x";'],
    ['external_resource', 'open("www.example.com")'],
    ['external_resource', 'var p = "/Users/me/a.aep";'],
    ['external_resource', "var p = 'C:\\\\temp';"],
    ['external_resource', 'var p = "\\\\\\\\server\\\\share";'],
    ['external_resource', 'x = "~/.corvi-files";'],
    ['forbidden_api', 'var f = new File (path);'],
    ['forbidden_api', 'var d = Folder.desktop;'],
    ['forbidden_api', 'system.callSystem("ls")'],
    ['forbidden_api', '$.getenv("HOME")'],
    ['project_io', 'app.project.save();'],
    ['project_io', 'app.project.saveWithDialog();'],
    ['project_io', 'app.project.renderQueue.render();'],
    ['project_id', 'app.project.itemByID(12)'],
    ['project_id', 'var o = { compId: 42 };'],
    ['project_id', 'layerId = 7'],
    ['secret', 'var token = "abc";'],
    ['secret', '"api_key": "abc"'],
    ['secret', 'headers = "Bearer abcdef"'],
    ['secret', 'k = "sk-abcdefghijklmnop"'],
    ['secret', '-----BEGIN RSA PRIVATE KEY-----'],
  ])('%s: %s', (rule, code) => {
    expect(thrown(() => checkContentPolicy('content.code', code)).details).toMatchObject({ field: 'content.code', rule });
  });

  it.each([
    'app.project.activeItem.layer(1).opacity.setValue(50);',
    'var f = layer.sourceFile; var tokens = 3; var saved = project.saveCount;',
    'var half = thisComp.width / 2; var profile = compIdx(1);',
  ])('lets through %s', (code) => {
    expect(() => checkContentPolicy('content.code', code)).not.toThrow();
  });

  it('has no quantified group that holds another quantifier', () => {
    for (const { patterns } of CONTENT_POLICY) {
      for (const pattern of patterns) expect(pattern.source).not.toMatch(/\([^)]*[*+}][^)]*\)[*+{]/);
    }
  });

  // Near misses that make a backtracking pattern go quadratic or worse.
  it.each([
    ['a long run after a keyword', `project${' '.repeat(65_000)}x`],
    ['repeated key prefixes a character short', 'sk-abcdefghijk!'.repeat(4400)],
    ['a long blank run after "token"', `token${'\t'.repeat(65_000)}!`],
    ['repeated key-block openings', '-----BEGIN A '.repeat(5000)],
    ['repeated quotes', '"\'`'.repeat(21_000)],
    ['repeated scheme halves', 'http:/'.repeat(10_900)],
    ['repeated keywords without a call', 'project File token '.repeat(3400)],
  ])('rejects nothing and stays linear on 64 KiB of %s', (_name, code) => {
    const started = performance.now();
    expect(() => checkContentPolicy('content.code', code)).not.toThrow();
    // A super-linear pattern takes many seconds on 64 KiB; a linear one a
    // few milliseconds, so the bound holds on a busy machine too.
    expect(performance.now() - started).toBeLessThan(2000);
  });
});

describe('code verification', () => {
  const record = (id: string, name: string, args: unknown, verified = true, status: ThreadToolRecord['status'] = 'completed') =>
    ({ call: { id, name, arguments: args }, status, result: { evidence: { verified } } }) as ThreadToolRecord;
  const history = [
    record('c1', 'execute_raw_jsx', { script: 'var a = 1;\r\nalert(a);' }),
    record('c2', 'execute_raw_jsx', JSON.stringify({ script: 'go();', dryRun: true })),
    record('c3', 'apply_expression', { expression: 'wiggle(2, 5)' }),
    record('c4', 'execute_raw_jsx', { script: 'x();' }, false),
  ];

  it('accepts code that differs only in line endings and outer blanks', () => {
    expect(() => verifyCode('jsx', '  var a = 1;\nalert(a);\n\n', 'c1', history)).not.toThrow();
    expect(() => verifyCode('expression', 'wiggle(2, 5)', 'c3', history)).not.toThrow();
  });

  it.each([
    ['a dry run', 'go();', 'c2', null],
    ['an unverified call', 'x();', 'c4', null],
    ['code of another kind', 'wiggle(2, 5)', 'c1', { offset: 0, line: 1, column: 1 }],
    ['changed code', 'var a = 1;\nalert(b);', 'c1', { offset: 17, line: 2, column: 7 }],
  ])('refuses %s', (_name, code, verifiedBy, difference) => {
    const error = thrown(() => verifyCode('jsx', code, verifiedBy, history));
    expect(error).toMatchObject({ code: 'DOCK_CODE_NOT_VERIFIED', message: '请先验证最终的按钮内容。' });
    expect(error.details).toMatchObject({
      received: { verifiedBy, difference },
      expected: { toolName: 'execute_raw_jsx' },
      candidates: [{ toolCallId: 'c1' }, { toolCallId: 'c2' }],
    });
    expect(error.hint).toContain('Call execute_raw_jsx with the final code');
  });
});

describe('dock_button arguments', () => {
  const history = [
    { call: { id: 'ok-1', name: 'execute_raw_jsx', arguments: { script: 'app.beginUndoGroup("x");' } }, status: 'completed', result: { evidence: { verified: true } } },
  ] as ThreadToolRecord[];
  const content = { type: 'jsx', code: 'app.beginUndoGroup("x");', verifiedBy: 'ok-1' };
  const icon = { type: 'svg', svg: '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24"><path d="M1 1h2"/></svg>' };

  it.each([
    ['an unknown action', { action: 'move' }, 'action', 'action_enum'],
    ['remove with a name', { action: 'remove', id: 'b', name: 'x' }, 'name', 'unknown_field'],
    ['update without id', { action: 'update', name: 'x' }, 'id', 'button_id'],
    ['add without content', { action: 'add', name: 'Go', icon }, 'content', 'required'],
    ['update with nothing to change', { action: 'update', id: 'b' }, 'arguments', 'empty_update'],
    ['13 emoji', { action: 'update', id: 'b', name: '😀'.repeat(13) }, 'name', 'name_length'],
    ['a name with a secret', { action: 'update', id: 'b', name: 'token=1' }, 'name', 'secret'],
    ['content with extra keys', { action: 'update', id: 'b', content: { ...content, run: true } }, 'content', 'action_shape'],
    ['code over 64 KiB', { action: 'update', id: 'b', content: { ...content, code: 'a'.repeat(65_537) } }, 'content.code', 'code_size'],
  ])('refuses %s', async (_name, args, field, rule) => {
    expect((await rejected(() => checkDockButton(args, history))).details).toMatchObject({ field, rule });
  });

  it('accepts 12 emoji and a remove with only its id, and builds the action', async () => {
    await expect(checkDockButton({ action: 'update', id: 'b', name: '😀'.repeat(12) }, history)).resolves.toMatchObject({ fields: { name: '😀'.repeat(12) } });
    await expect(checkDockButton({ action: 'remove', id: 'b' }, history)).resolves.toEqual({ action: 'remove', id: 'b', fields: {} });
    await expect(checkDockButton({ action: 'add', name: 'Go', icon, content }, history)).resolves.toMatchObject({
      fields: { action: { type: 'jsx', code: content.code }, icon: { type: 'svg' } },
    });
  });
});

describe('the Dock size', () => {
  it('refuses a change that grows the Dock past 1 MiB as the dock_size argument error', async () => {
    const icon = { type: 'svg' as const, svg: '<svg xmlns="http://www.w3.org/2000/svg"><path d="M1 1h4"/></svg>' };
    const at = '2026-01-01T00:00:00.000Z';
    const button = (index: number) => ({ id: `btn_${index}`, name: `B${index}`, icon, action: { type: 'jsx' as const, code: 'x'.repeat(62_000) }, createdAt: at, updatedAt: at });
    const full = dockText({ version: 1, updatedAt: at, buttons: Array.from({ length: 16 }, (_, index) => button(index)) });
    expect(full.length).toBeLessThan(1_048_576);
    const error = await rejected(() => applyDockChange(full, { action: 'add', fields: { name: 'One more', icon, action: { type: 'jsx', code: 'y'.repeat(64_000) } } }));
    expect(error).toMatchObject({
      code: 'INVALID_ARGUMENT',
      details: { field: 'buttons', rule: 'dock_size', hint: 'Remove unused buttons or shorten code to keep the Dock within 1 MiB.' },
    });
  });
});

describe('dock_button run', () => {
  let host: FakeHost;
  let stored: string | null;
  const history = () =>
    [{ call: { id: 'ok-1', name: 'set_property', arguments: { expression: 'time * 10' } }, status: 'completed', result: { evidence: { verified: true } } }] as ThreadToolRecord[];
  const add = {
    action: 'add',
    name: 'Spin',
    icon: { type: 'icon', name: 'lucide:rotate-cw' },
    content: { type: 'expression', code: 'time * 10', verifiedBy: 'ok-1' },
  };
  const call = (args: Record<string, unknown>) => ({ id: 'call-9', name: 'dock_button', arguments: args, rawPayload: {} });
  const existing = () =>
    dockText({
      version: 1,
      updatedAt: '2099-01-01T00:00:00.000Z',
      buttons: [{ id: 'btn_1', name: 'Old', icon: { type: 'svg', svg: '<svg xmlns="http://www.w3.org/2000/svg"><path d="M1 1h4"/></svg>' }, action: { type: 'jsx', code: 'x();' }, createdAt: '2099-01-01T00:00:00.000Z', updatedAt: '2099-01-01T00:00:00.000Z' }],
    });

  beforeEach(() => {
    host = signedInHost();
    stored = existing();
    host.handle('memory_sync_snapshot', () => ({ files: stored === null ? {} : { dock: stored }, state: { format: 2, items: {} } }));
    host.handle('memory_sync_commit', ({ request }) => {
      stored = (request as { content: string }).content;
      return null;
    });
  });
  afterEach(removeFakeBridge);

  it('adds a button over the Dock it read, tells the windows, and answers its id', async () => {
    const answer = await runDockButton(call(add), { toolHistory: history });
    expect(answer).toMatchObject({ status: 'completed', output: { ok: true, summary: '已添加按钮。', data: { id: expect.stringMatching(/^btn_/) } } });
    const dock = parseDock(stored!);
    expect(dock.buttons.map((button) => button.name)).toEqual(['Old', 'Spin']);
    // One millisecond after the stored time, which lies ahead of the clock.
    expect(dock.updatedAt).toBe('2099-01-01T00:00:00.001Z');
    expect(callsOf(host, 'memory_sync_commit')[0]!.args).toMatchObject({ accountId: TEST_USER.id, request: { name: 'dock', expectedContent: existing() } });
    expect(callsOf(host, 'event:emit').map((entry) => entry.args)).toContainEqual({ event: 'corvi-memory-changed', payload: { accountId: TEST_USER.id, name: 'dock' } });
  });

  it('fails with an unknown outcome when the Dock changed before the write', async () => {
    let reads = 0;
    host.handle('memory_sync_snapshot', () => ({ files: { dock: reads++ === 0 ? existing() : dockText(emptyDock()) }, state: null }));
    const answer = await runDockButton(call({ action: 'remove', id: 'btn_1' }), { toolHistory: history });
    expect(answer).toMatchObject({ status: 'failed', error: { message: '按钮已变更，请重新查看。' }, output: { execution: { outcome: 'unknown' } } });
    expect(callsOf(host, 'memory_sync_commit')).toHaveLength(0);
  });

  it('commits through the host in host mode and refuses a read-back that differs', async () => {
    const committed: Record<string, unknown>[] = [];
    const answer = await runDockButton(call({ action: 'update', id: 'btn_1', name: 'New' }), {
      toolHistory: history,
      commitDock: async (args) => {
        committed.push(args);
        return existing();
      },
    });
    expect(committed[0]).toMatchObject({ accountId: TEST_USER.id, expected: existing(), output: { ok: true, data: { id: 'btn_1' }, summary: '已修改按钮。' } });
    expect(answer).toMatchObject({ status: 'failed', output: { error: { code: 'READBACK_MISMATCH', message: '按钮未能保存，请重新查看。' }, execution: { outcome: 'unknown' } } });
  });

  it.each([
    ['a missing button', () => call({ action: 'remove', id: 'btn_gone' }), undefined, 'DOCK_BUTTON_NOT_FOUND'],
    ['a stop before the write', () => call({ action: 'remove', id: 'btn_1' }), AbortSignal.abort(), 'TOOL_CANCELLED'],
  ])('leaves the Dock alone on %s', async (_name, make, signal, code) => {
    const answer = await runDockButton(make(), { toolHistory: history, ...(signal ? { signal } : {}) });
    expect(answer).toMatchObject({ status: 'failed', output: { error: { code }, execution: { outcome: 'not_started' } } });
    expect(callsOf(host, 'memory_sync_commit')).toHaveLength(0);
  });

  it('refuses a change when the account signs out meanwhile', async () => {
    host.handle('memory_sync_snapshot', () => {
      useAuthStore.setState({ user: null });
      return { files: { dock: existing() }, state: null };
    });
    const answer = await runDockButton(call({ action: 'remove', id: 'btn_1' }), { toolHistory: history });
    expect(answer).toMatchObject({ output: { error: { code: 'TOOL_CANCELLED', message: '这次修改已取消。' } } });
  });
});
