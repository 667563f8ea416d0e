// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost, TEST_USER } from '../test/signedIn';
import { EPOCH, mergeDock, parseDock } from './dock';
import { keepPlaceholderMemory, kindForName, LOCAL_ACCOUNT_ID, mergeMemoryContent, nameForKind, syncMemory, writeDock } from './memorySync';

const TIME = '2026-01-01T00:00:00.000Z';
const button = (id: string, extra: Record<string, unknown> = {}) => ({
  id,
  name: `B${id}`,
  icon: { type: 'text', text: 'A' },
  action: { type: 'jsx', code: 'app.beginUndoGroup("x");' },
  createdAt: TIME,
  updatedAt: TIME,
  ...extra,
});
const dock = (...buttons: unknown[]) => JSON.stringify({ version: 1, updatedAt: TIME, buttons });

describe('parseDock', () => {
  it('reads {} as the empty Dock and drops unknown fields', () => {
    expect(parseDock('{}')).toEqual({ version: 1, updatedAt: EPOCH, buttons: [] });
    expect(parseDock(dock(button('1', { colour: 'red' }))).buttons[0]).not.toHaveProperty('colour');
  });

  it.each([
    ['a 13-character name', dock(button('1', { name: 'x'.repeat(13) })), 'Invalid Dock button'],
    ['a repeated id', dock(button('1'), button('1')), 'Invalid Dock button'],
    ['a 65 KiB action', dock(button('1', { action: { type: 'jsx', code: 'x'.repeat(65 * 1024) } })), 'Invalid Dock button'],
    ['a 3-character icon', dock(button('1', { icon: { type: 'text', text: 'abc' } })), 'Invalid Dock icon'],
    ['a 5 KiB svg icon', dock(button('1', { icon: { type: 'svg', svg: 'x'.repeat(5 * 1024) } })), 'Invalid Dock icon'],
    ['another version', JSON.stringify({ version: 2, updatedAt: TIME, buttons: [] }), 'Invalid Dock'],
    ['a time without a date', JSON.stringify({ version: 1, updatedAt: 'yesterday', buttons: [] }), 'Invalid Dock'],
  ])('refuses %s', (_name, text, message) => {
    expect(() => parseDock(text)).toThrow(message);
  });
});

describe('mergeDock', () => {
  it('lets a deletion on either side win and a local change win over a remote one', () => {
    const base = dock(button('1'), button('2'), button('3'));
    const local = dock(button('1', { name: 'mine' }), button('3'), button('4'));
    const remote = dock(button('1', { name: 'theirs' }), button('2'), button('5', { updatedAt: '2026-02-01T00:00:00.000Z' }));
    const merged = parseDock(mergeDock(base, local, remote));
    expect(merged.buttons.map((item) => [item.id, item.name])).toEqual([
      ['1', 'mine'],
      ['4', 'B4'],
      ['5', 'B5'],
    ]);
    expect(merged.updatedAt).toBe(TIME);
  });
});

describe('memory names and kinds', () => {
  it('round-trips a note name through its kind', () => {
    expect(kindForName('memory/日记')).toBe('memory-e697a5e8aeb0');
    expect(nameForKind('memory-e697a5e8aeb0')).toBe('memory/日记');
  });
  it.each([
    () => kindForName(`memory/${'x'.repeat(513)}`),
    () => kindForName('notes'),
    () => nameForKind('memory-E6'),
    () => nameForKind('memory-ff'),
  ])('refuses invalid names and kinds (%#)', (call) => {
    expect(call).toThrow(/Invalid memory (name|kind)|decode|encoded/);
  });
});

describe('mergeMemoryContent', () => {
  it('merges profile texts and keeps the local front matter of a note', () => {
    const profile = (text: string) => JSON.stringify({ text });
    expect(JSON.parse(mergeMemoryContent('profile', profile('a'), profile('a\nb'), profile('a\nc')))).toEqual({ text: 'a\nb\nc' });
    expect(mergeMemoryContent('memory/n', '---\nv: 1\n---\nx', '---\nv: 2\n---\nx\ny', '---\nv: 3\n---\nz\nx')).toBe('---\nv: 2\n---\nz\nx\ny');
  });
});

// The native memory folder of each account and the server's copy, behind the fake host.
function memoryWorld(host: FakeHost) {
  const local: Record<string, { files: Record<string, string>; state: unknown; deletions: Record<string, number> }> = {};
  const server = new Map<string, { version: number; content: string | null }>();
  const account = (id: string) => (local[id] ??= { files: {}, state: null, deletions: {} });
  host.handle('dock_mirror_reconcile', () => null);
  host.handle('memory_sync_snapshot', ({ accountId }) => structuredClone(account(String(accountId))));
  host.handle('memory_sync_commit', ({ accountId, request }) => {
    const target = account(String(accountId));
    const r = request as Record<string, unknown>;
    const name = String(r.name);
    if (JSON.stringify(r.expectedState) !== JSON.stringify(target.state)) throw 'state changed';
    if ((target.files[name] ?? null) !== r.expectedContent) throw 'content changed';
    if (r.content === null) delete target.files[name];
    else target.files[name] = String(r.content);
    target.state = r.state;
    if (typeof r.ackName === 'string') delete target.deletions[r.ackName];
    return null;
  });
  host.handle('backend_memory_request', ({ method, kind, body }) => {
    if (!kind) return { data: [...server.entries()].filter(([, item]) => item.content !== null).map(([k]) => ({ kind: k })) };
    const item = server.get(String(kind)) ?? { version: 0, content: null };
    if (method === 'GET') return { kind, ...item };
    const request = body as { version: number; content?: string };
    if (request.version !== item.version) throw 'memory_version_conflict';
    const next = { version: item.version + 1, content: method === 'DELETE' ? null : (request.content ?? null) };
    server.set(String(kind), next);
    return { kind, ...next };
  });
  return { account, server };
}

describe('syncMemory', () => {
  let host: FakeHost;
  let world: ReturnType<typeof memoryWorld>;
  beforeEach(() => {
    host = signedInHost();
    world = memoryWorld(host);
  });
  afterEach(removeFakeBridge);

  it('sends a local deletion with the server version even when the server changed the note', async () => {
    const kind = kindForName('memory/todo');
    world.server.set(kind, { version: 4, content: 'changed on another machine' });
    world.account(TEST_USER.id).state = { format: 2, items: { [kind]: { name: 'memory/todo', version: 3, base: 'old' } } };
    world.account(TEST_USER.id).deletions = { todo: 1700000000000 };

    await syncMemory();

    expect(world.server.get(kind)).toEqual({ version: 5, content: null });
    expect(callsOf(host, 'backend_memory_request').find((call) => call.args.method === 'DELETE')?.args.body).toEqual({ version: 4 });
    expect(world.account(TEST_USER.id).deletions).toEqual({});
  });

  it('merges both sides of a note and writes the result to both', async () => {
    const kind = kindForName('memory/ideas');
    world.server.set(kind, { version: 2, content: 'a\nremote' });
    world.account(TEST_USER.id).files['memory/ideas'] = 'a\n\nlocal\nlocal';
    world.account(TEST_USER.id).state = { format: 2, items: { [kind]: { name: 'memory/ideas', version: 1, base: 'a' } } };
    const synced = vi.fn();
    window.addEventListener('corvi-memory-synced', synced);

    await syncMemory();

    expect(world.server.get(kind)?.content).toBe('a\n\nlocal\nlocal\nremote');
    expect(world.account(TEST_USER.id).files['memory/ideas']).toBe('a\n\nlocal\nlocal\nremote');
    expect(synced).toHaveBeenCalledTimes(1);
    window.removeEventListener('corvi-memory-synced', synced);
  });

  it('does not write a profile beyond 2000 characters and retries on the next pass', async () => {
    world.server.set('profile', { version: 1, content: 'r'.repeat(1000) });
    world.account(TEST_USER.id).files.profile = JSON.stringify({ text: 'l'.repeat(1001) });
    world.account(TEST_USER.id).state = { format: 2, items: { profile: { name: 'profile', version: 0, base: null } } };
    await syncMemory();
    await syncMemory();
    expect(world.server.get('profile')).toEqual({ version: 1, content: 'r'.repeat(1000) });
    expect(callsOf(host, 'backend_memory_request').filter((call) => call.args.method === 'PUT')).toHaveLength(0);
  });

  it('leaves placeholder memory alone until the user keeps it', async () => {
    world.account(LOCAL_ACCOUNT_ID).files.profile = JSON.stringify({ text: 'written before sign-in' });
    world.account(TEST_USER.id).files.profile = JSON.stringify({ text: 'mine' });

    await syncMemory();
    expect(world.account(LOCAL_ACCOUNT_ID).files.profile).toBeDefined();
    expect(world.server.get('profile')?.content).toBe('mine');

    await keepPlaceholderMemory();
    await vi.waitFor(() => expect(world.server.get('profile')?.content).toBe('mine\nwritten before sign-in'));
    expect(world.account(LOCAL_ACCOUNT_ID).files.profile).toBeUndefined();
  });
});

describe('writeDock', () => {
  afterEach(removeFakeBridge);

  it.each([
    ['keeps a state of its own format', { format: 2, items: { dock: { version: 3 } } }, { format: 2, items: { dock: { version: 3 } } }],
    ['replaces a state of another format with an empty one', { format: 1, items: { dock: 'x' } }, { format: 2, items: {} }],
    ['starts an empty state where there is none', null, { format: 2, items: {} }],
  ])('%s', async (_name, stored, committed) => {
    const world = memoryWorld(signedInHost());
    world.account(TEST_USER.id).state = stored;
    expect(await writeDock(TEST_USER.id, dock(button('1')), null)).toBe(dock(button('1')));
    expect(world.account(TEST_USER.id).state).toEqual(committed);
  });
});
