// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ConversationEvent, ConversationRecord } from '../conversation/model';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { installRevisionedStore, type RevisionedStore } from '../fake-bridge/revisionedStore';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost } from '../test/signedIn';
import { persistWorkspace, persistWorkspaceSoon, RECOVERY_COPIES_KEPT, waitForPendingSaves, WORKSPACE_RECOVERY_PREFIX } from './conversationStorage';
import { useWorkspaceStore, workspaceApi } from './workspace';
import { initialMembers } from './workspaceState';

const USER = 'user-7';
const message = (n: number): ConversationEvent => ({ type: 'conversation.message', role: 'user', text: `m${n}`, createdAt: '2026-01-01T00:00:00.000Z' });
const events = (count: number) => Array.from({ length: count }, (_, n) => message(n));

function meta(id: string, extra: Record<string, unknown> = {}) {
  return { id, title: `Chat ${id}`, modelId: 'corvi-lite', corviAvatar: 'corvi', status: 'idle', createdAt: '2026-01-01T00:00:00.000Z', updatedAt: '2026-01-02T00:00:00.000Z', ...extra };
}

function seed(store: RevisionedStore, id: string, eventCount = 2, extra: Record<string, unknown> = {}) {
  store.account(USER).conversations.set(id, { meta: meta(id, extra), revision: 3, events: events(eventCount), archived: false });
}

const members = () => useWorkspaceStore.getState();
const conversation = (id: string) => members().sessions.find((item) => item.id === id) as ConversationRecord;
const setConversation = (id: string, change: (record: ConversationRecord) => ConversationRecord) =>
  useWorkspaceStore.setState({ sessions: members().sessions.map((item) => (item.id === id ? change(item) : item)) });

async function saveNow() {
  persistWorkspace(workspaceApi);
  await waitForPendingSaves();
  await waitForPendingSaves();
}

let host: FakeHost;
let store: RevisionedStore;

beforeEach(() => {
  localStorage.clear();
  host = signedInHost();
  store = installRevisionedStore(host);
  useWorkspaceStore.setState(initialMembers());
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  removeFakeBridge();
  vi.useRealTimers();
});

describe('hydrate', () => {
  it('lists stored conversations, loads the active one and takes the stored settings and drafts', async () => {
    seed(store, 'a');
    seed(store, 'b', 5);
    const account = store.account(USER);
    account.state = { version: 1, activeSessionId: 'b', settings: { planAutoApproveSeconds: 6 }, composer: { draft: 'half a thought' }, composerDrafts: { a: { draft: 'parked' } } };
    account.stateRevision = 4;
    account.recoveries = [{ id: 'r1', state: { version: 1, old: true } }];

    await members().hydrate({ force: true });

    expect(members()).toMatchObject({ hydrated: true, hydratedAccountId: USER, activeSessionId: 'b', draft: 'half a thought' });
    expect(members().composerDrafts.a?.draft).toBe('parked');
    expect(members().settings.planAutoApproveSeconds).toBe(6);
    expect(conversation('b').events).toHaveLength(5);
    expect(conversation('a').historyLoaded).toBe(false);
    expect(members().recoveryCopies).toEqual([JSON.stringify({ version: 1, old: true }, null, 2)]);
    expect(callsOf(host, 'initialize_conversation_store')).toHaveLength(1);
  });

  it('puts the workspace into read-only safety mode when the active conversation cannot be loaded', async () => {
    seed(store, 'a');
    store.failNext('load_conversation', 'database is locked');
    await members().hydrate({ force: true });

    expect(members().workspacePersistenceError).toBe('database is locked');
    expect(members().activeSessionId).not.toBe('a');
    expect(conversation(members().activeSessionId).historyLoaded).toBeUndefined();
    const saves = callsOf(host, 'save_conversation').length + callsOf(host, 'save_conversation_workspace_state').length;
    await saveNow();
    expect(callsOf(host, 'save_conversation').length + callsOf(host, 'save_conversation_workspace_state').length).toBe(saves);
    expect(JSON.parse(localStorage.getItem('corvi.desktop.settings.v1') ?? '{}')).toMatchObject({ modelId: 'corvi-lite' });
  });

  it('does not apply a stored workspace state when no conversation is stored', async () => {
    store.account(USER).state = { version: 1, settings: { developerMode: true } };
    localStorage.setItem('corvi.desktop.settings.v1', JSON.stringify({ planAutoApproveSeconds: 10 }));
    await members().hydrate({ force: true });
    expect(members().settings).toMatchObject({ developerMode: false, planAutoApproveSeconds: 10 });
  });
});

describe('saving conversations', () => {
  beforeEach(async () => {
    seed(store, 'a', 40);
    store.account(USER).state = { version: 1, activeSessionId: 'a' };
    await members().hydrate({ force: true });
    await waitForPendingSaves();
  });

  it('sends only the events after the unchanged prefix', async () => {
    setConversation('a', (record) => ({ ...record, events: [...record.events, message(40), message(41), message(42)] }));
    await saveNow();
    const last = callsOf(host, 'save_conversation').at(-1)?.args;
    expect(last).toMatchObject({ id: 'a', revision: 3, keep: 40 });
    expect(last?.events).toHaveLength(3);
    expect(store.account(USER).conversations.get('a')?.events).toHaveLength(43);
  });

  it('adopts the stored revision when the stored copy equals the local one', async () => {
    store.touch('a', (stored) => stored, USER);
    setConversation('a', (record) => ({ ...record }));
    await saveNow();
    expect(members().sessions.map((item) => item.id)).toEqual(['a']);
    expect(members().recoveryCopies).toEqual([]);

    setConversation('a', (record) => ({ ...record, title: 'Renamed' }));
    await saveNow();
    expect(store.account(USER).conversations.get('a')).toMatchObject({ revision: 5, meta: { title: 'Renamed' } });
    expect(members().conversationSaveErrors).toEqual({});
  });

  it('keeps a running conversation in place and saves it under a new id when it conflicts', async () => {
    store.touch('a', undefined, USER);
    setConversation('a', (record) => ({ ...record, status: 'running', events: [...record.events, message(40)] }));
    await saveNow();

    expect(conversation('a').title).toBe('Chat a (Recovery copy)');
    const copies = [...store.account(USER).conversations.values()].filter((item) => item.meta.recoveryOriginalId === 'a');
    expect(copies).toHaveLength(1);
    expect(copies[0]?.events).toHaveLength(41);
    expect(store.account(USER).conversations.get('a')?.meta.title).toBe('Chat a (elsewhere)');
    expect(members().recoveryCopies).toHaveLength(1);
  });

  it('replaces a changed idle conversation by the stored copy with a recovery copy after it', async () => {
    store.touch('a', undefined, USER);
    setConversation('a', (record) => ({ ...record, events: [...record.events, message(40)] }));
    await saveNow();

    const [stored, copy] = members().sessions;
    expect(stored).toMatchObject({ id: 'a', title: 'Chat a (elsewhere)' });
    expect(copy?.title).toBe('Chat a (Recovery copy)');
    expect(members().activeSessionId).toBe(copy?.id);
    expect(store.account(USER).conversations.get(copy!.id)?.events).toHaveLength(41);
  });

  it('drops a conversation archived elsewhere that was not changed here', async () => {
    const archived = store.account(USER).conversations.get('a')!;
    archived.archived = true;
    setConversation('a', (record) => ({ ...record }));
    await saveNow();
    expect(members().sessions.map((item) => item.id)).not.toContain('a');
  });

  it('archives with the last saved revision and leaves a fresh conversation', async () => {
    await members().archiveSession('a');
    expect(callsOf(host, 'archive_conversation').at(-1)?.args).toMatchObject({ id: 'a', revision: 3 });
    expect(store.account(USER).conversations.get('a')?.archived).toBe(true);
    expect(members().sessions.map((item) => item.id)).not.toContain('a');
    expect(members().sessions).toHaveLength(1);
  });

  it('records a failed archive and archives again on retry', async () => {
    store.failNext('archive_conversation', 'disk full');
    await members().archiveSession('a');
    expect(members().archiveSaveErrors.a).toBe('disk full');
    members().retryConversationSave('a');
    await vi.waitFor(() => expect(store.account(USER).conversations.get('a')?.archived).toBe(true));
    expect(members().archiveSaveErrors).toEqual({});
  });
});

describe('saving the workspace state', () => {
  beforeEach(async () => {
    seed(store, 'a');
    store.account(USER).state = { version: 1, activeSessionId: 'a' };
    await members().hydrate({ force: true });
    await waitForPendingSaves();
  });

  it('keeps a conflicting stored state as a recovery copy, then writes the local state over it', async () => {
    for (let revision = 0; revision < RECOVERY_COPIES_KEPT + 2; revision += 1)
      localStorage.setItem(WORKSPACE_RECOVERY_PREFIX + JSON.stringify([USER, revision]), '{}');
    const account = store.account(USER);
    account.state = { version: 1, activeSessionId: 'elsewhere' };
    account.stateRevision += 5;
    const storedRevision = account.stateRevision;

    useWorkspaceStore.setState({ draft: 'mine' });
    await saveNow();
    await waitForPendingSaves();

    const key = WORKSPACE_RECOVERY_PREFIX + JSON.stringify([USER, storedRevision]);
    expect(JSON.parse(localStorage.getItem(key) ?? 'null')).toEqual({ version: 1, activeSessionId: 'elsewhere' });
    expect(members().recoveryCopies).toContain(JSON.stringify({ version: 1, activeSessionId: 'elsewhere' }, null, 2));
    expect(account.state).toMatchObject({ activeSessionId: 'a', composer: { draft: 'mine' } });
    expect(members().workspaceSaveError).toBeUndefined();
    const kept = Object.keys(localStorage).filter((name) => name.startsWith(WORKSPACE_RECOVERY_PREFIX));
    expect(kept).toHaveLength(RECOVERY_COPIES_KEPT);
    expect(kept).toContain(key);
  });

  it('debounces saves by one second, the latest call winning', async () => {
    vi.useFakeTimers();
    const before = callsOf(host, 'save_conversation_workspace_state').length;
    useWorkspaceStore.setState({ draft: 'one' });
    persistWorkspaceSoon(workspaceApi);
    useWorkspaceStore.setState({ draft: 'two' });
    persistWorkspaceSoon(workspaceApi);
    await vi.advanceTimersByTimeAsync(999);
    expect(callsOf(host, 'save_conversation_workspace_state')).toHaveLength(before);
    await vi.advanceTimersByTimeAsync(1);
    await waitForPendingSaves();
    expect(callsOf(host, 'save_conversation_workspace_state')).toHaveLength(before + 1);
    expect(store.account(USER).state).toMatchObject({ composer: { draft: 'two' } });
  });
});
