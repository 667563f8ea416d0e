// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ConversationEvent } from '../conversation/model';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { installRevisionedStore, type RevisionedStore } from '../fake-bridge/revisionedStore';
import { persistWorkspace, waitForPendingSaves } from '../stores/conversationStorage';
import { useWorkspaceStore, workspaceApi } from '../stores/workspace';
import { initialMembers } from '../stores/workspaceState';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost } from '../test/signedIn';
import { reopenHistory } from './HistoryRecovery';

const USER = 'user-7';
const turn = (text: string): ConversationEvent => ({ type: 'conversation.message', role: 'user', text, createdAt: '2026-01-01T00:00:00.000Z' });
const members = () => useWorkspaceStore.getState();

let host: FakeHost;
let store: RevisionedStore;

beforeEach(() => {
  localStorage.clear();
  host = signedInHost();
  store = installRevisionedStore(host);
  useWorkspaceStore.setState(initialMembers());
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  store.account(USER).conversations.set('kept', {
    meta: { id: 'kept', title: 'Kept', modelId: 'corvi-lite', status: 'idle', createdAt: '2026-01-01T00:00:00.000Z', updatedAt: '2026-01-02T00:00:00.000Z' },
    revision: 2,
    events: [turn('before')],
    archived: false,
  });
});

afterEach(() => removeFakeBridge());

async function addTurnAndSave(text: string) {
  const active = members().activeSessionId;
  useWorkspaceStore.setState({
    sessions: members().sessions.map((item) => (item.id === active ? { ...item, events: [...item.events, turn(text)] } : item)),
  });
  persistWorkspace(workspaceApi);
  await waitForPendingSaves();
}

describe('the store preparation', () => {
  it('lists the stored conversations when it fails, in safe mode', async () => {
    store.failNext('initialize_conversation_store', 'invalid workspace JSON sessions/x.json: EOF');
    await members().hydrate({ force: true });
    expect(members().sessions.map((item) => item.id)).toEqual(['kept']);
    expect(members().workspacePersistenceError).toContain('invalid workspace JSON');
  });

  it.each([
    ['a session file', 'workspace_session_set_aside: a workspace session file could not be read'],
    ['a damaged write-ahead log', "conversation_log_set_aside: the conversation database's write-ahead log could not be read"],
  ])('tells of %s kept aside and goes on saving', async (_, report) => {
    store.failNext('initialize_conversation_store', report);
    await members().hydrate({ force: true });
    expect(members().workspacePersistenceError).toBeUndefined();
    expect(members().workspaceSetAsideReport).toBe(report);
    await addTurnAndSave('after');
    expect(store.account(USER).conversations.get('kept')?.events).toHaveLength(2);
  });
});

describe('safe mode', () => {
  it('keeps a turn done meanwhile and saves it once the history can be read again', async () => {
    store.failNext('initialize_conversation_store', 'database is locked');
    await members().hydrate({ force: true });
    await addTurnAndSave('in safe mode');
    expect(callsOf(host, 'save_conversation')).toHaveLength(0);

    await reopenHistory();
    await waitForPendingSaves();
    expect(members().workspacePersistenceError).toBeUndefined();
    expect(store.account(USER).conversations.get('kept')?.events.map((event) => (event as { text?: string }).text)).toEqual([
      'before',
      'in safe mode',
    ]);
  });
});
