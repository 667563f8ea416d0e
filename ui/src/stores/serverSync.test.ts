// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { newConversation } from '../conversation/conversationRecord';
import type { ConversationRecord } from '../conversation/model';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost } from '../test/signedIn';
import { useWorkspaceStore } from './workspace';
import { initialMembers } from './workspaceState';
import {
  ARCHIVED_LIST_PREFIX,
  markArchived,
  markArchiveSynced,
  mergeServerConversations,
  readArchivedList,
  type ServerConversation,
} from './serverSync';

const USER = 'user-7';
const context = { userId: USER, modelId: 'corvi-lite' };
const local = (fields: Partial<ConversationRecord>): ConversationRecord => ({ ...newConversation('Local', [], 'corvi-lite'), ...fields });
const server = (fields: Partial<ServerConversation>): ServerConversation => ({ id: 's-1', title: 'Server title', updatedAt: '2026-03-01T10:00:00Z', ...fields });

let host: FakeHost;
beforeEach(() => {
  localStorage.clear();
  host = signedInHost();
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  useWorkspaceStore.setState(initialMembers());
});
afterEach(() => removeFakeBridge());

describe('merging the server list', () => {
  it.each([
    [
      'a lower title version than the pending title expects is ignored',
      { title: 'Mine', pendingTitle: { title: 'Mine', expectedVersion: 4 } },
      { title: 'Older', titleSource: 'generated', titleVersion: 3 },
      { title: 'Mine', pendingTitle: { title: 'Mine', expectedVersion: 4 } },
    ],
    [
      'a manual title the server confirms clears the pending one',
      { title: 'Mine', titleSource: 'manual' as const, pendingTitle: { title: 'Mine', expectedVersion: 4 } },
      { title: 'Mine', titleSource: 'manual', titleVersion: 5 },
      { title: 'Mine', pendingTitle: undefined, titleConflict: undefined },
    ],
    [
      'a different manual title on the server is a conflict',
      { title: 'Mine', titleSource: 'manual' as const, pendingTitle: { title: 'Mine', expectedVersion: 4 } },
      { title: 'Theirs', titleSource: 'manual', titleVersion: 5 },
      { title: 'Mine', pendingTitle: { title: 'Mine', expectedVersion: 4 }, titleConflict: { title: 'Theirs', version: 5 } },
    ],
    [
      'a generated title without a pending one is taken with its version',
      { title: 'New Conversation' },
      { title: 'Made by the server', titleSource: 'generated', titleVersion: 2 },
      { title: 'Made by the server', titleSource: 'generated', serverTitleVersion: 2 },
    ],
  ])('%s', (_name, mine, theirs, expected) => {
    const [merged] = mergeServerConversations([local({ id: 'c-1', serverConversationId: 's-1', ...mine })], [server(theirs)], context);
    expect(merged).toMatchObject(Object.fromEntries(Object.entries(expected).filter(([, value]) => value !== undefined)));
    for (const [key, value] of Object.entries(expected)) if (value === undefined) expect(merged).not.toHaveProperty(key);
  });

  it('merges a conversation this installation created into the local one of that id', () => {
    const merged = mergeServerConversations(
      [local({ id: 'c-9' })],
      [server({ id: 's-9', metadata: { source: 'api.messages', clientSessionId: 'c-9' } })],
      context,
    );
    expect(merged.map((item) => [item.id, item.serverConversationId])).toEqual([['c-9', 's-9']]);
  });

  it("adds unknown server conversations and leaves out other owners' and archived ones", () => {
    const merged = mergeServerConversations(
      [],
      [server({ id: 'mine' }), server({ id: 'theirs', userId: 'someone' }), server({ id: 'gone', status: 'ARCHIVED' })],
      context,
    );
    expect(merged.map((item) => item.id)).toEqual(['server:mine']);
  });

  it('sorts by the instant, so times written with offsets keep their order', () => {
    const merged = mergeServerConversations(
      [],
      [
        server({ id: 'earlier', updatedAt: '2026-03-01T10:30:00+02:00' }),
        server({ id: 'later', updatedAt: '2026-03-01T09:00:00Z' }),
      ],
      context,
    );
    expect(merged.map((item) => item.id)).toEqual(['server:later', 'server:earlier']);
  });

  it('brings back a conversation archived here and restored on another device', () => {
    const conversation = local({ id: 'c-1', serverConversationId: 's-1' });
    markArchived(conversation);
    expect(mergeServerConversations([], [server({})], context)).not.toContainEqual(expect.objectContaining({ serverConversationId: 's-1' }));
    markArchiveSynced('s-1');
    const merged = mergeServerConversations([], [server({})], context);
    expect(merged.map((item) => item.serverConversationId)).toEqual(['s-1']);
    expect(readArchivedList()).toEqual({ sessions: {}, conversations: {} });
  });

  it('keeps the 2000 newest entries of each archived map', () => {
    const sessions = Object.fromEntries(
      Array.from({ length: 2001 }, (_, index) => [`c-${index}`, new Date(Date.UTC(2026, 0, 1, 0, 0, index)).toISOString()]),
    );
    localStorage.setItem(ARCHIVED_LIST_PREFIX + USER, JSON.stringify({ sessions, conversations: {} }));
    markArchived(local({ id: 'newest' }));
    const kept = readArchivedList().sessions;
    expect(Object.keys(kept)).toHaveLength(2000);
    expect(kept).toHaveProperty('newest');
    expect(kept).not.toHaveProperty('c-0');
    expect(kept).not.toHaveProperty('c-1');
  });
});

describe('refreshing', () => {
  const page = (ids: string[], nextCursor?: string) => ({ data: ids.map((id) => ({ id, title: id, updatedAt: '2026-03-01T00:00:00Z' })), ...(nextCursor ? { nextCursor } : {}) });

  it.each([
    ['still has a cursor after 100 pages', (cursor: number) => page([`s-${cursor}`], `cursor-${cursor + 1}`)],
    ['repeats a cursor', () => page(['s-1'], 'same')],
  ])('fails without changing the list when the server %s', async (_name, answer) => {
    let calls = 0;
    host.handle('backend_list_conversations', () => answer(calls++));
    const before = useWorkspaceStore.getState().sessions;
    await useWorkspaceStore.getState().refreshServerConversations();
    expect(useWorkspaceStore.getState().sessions).toBe(before);
    expect(console.warn).toHaveBeenCalledWith('Failed to refresh Corvi-Server conversations', expect.objectContaining({ message: 'Conversation pagination did not complete' }));
    expect(calls).toBeLessThanOrEqual(100);
  });

  it('shares one refresh between two callers of the same scope', async () => {
    host.handle('backend_list_conversations', () => page(['s-1']));
    await Promise.all([
      useWorkspaceStore.getState().refreshServerConversations({ titlesOnly: true }),
      useWorkspaceStore.getState().refreshServerConversations(),
    ]);
    expect(callsOf(host, 'backend_list_conversations')).toHaveLength(1);
    expect(useWorkspaceStore.getState().sessions.map((item) => item.serverConversationId)).toContain('s-1');
  });
});
