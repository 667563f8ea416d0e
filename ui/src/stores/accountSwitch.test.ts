// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { installRevisionedStore, type RevisionedStore } from '../fake-bridge/revisionedStore';
import { useAuthStore } from '../session/store';
import { removeFakeBridge } from '../test/fakeBridge';
import { signedInHost, TEST_USER } from '../test/signedIn';
import { waitForPendingSaves } from './conversationStorage';
import { persistSoon, useWorkspaceStore } from './workspace';
import { initialMembers } from './workspaceState';

const members = () => useWorkspaceStore.getState();
const titles = (store: RevisionedStore, account: string) =>
  [...store.account(account).conversations.values()].map((item) => String(item.meta.title));

const signInAs = (id: string) =>
  useAuthStore.setState(
    { status: 'signedIn', session: { accessToken: `access-${id}`, refreshToken: `refresh-${id}` }, user: { ...TEST_USER, id } },
    true,
  );

let host: FakeHost;
let store: RevisionedStore;
beforeEach(async () => {
  localStorage.clear();
  host = signedInHost();
  store = installRevisionedStore(host);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  store.account('user-7').conversations.set('a', {
    meta: { id: 'a', title: 'of the first', modelId: 'corvi-lite', corviAvatar: 'corvi', status: 'idle', updatedAt: '2026-01-02T00:00:00.000Z' },
    revision: 1,
    events: [{ type: 'conversation.message', role: 'user', text: 'hello from the first' }],
    archived: false,
  });
  useWorkspaceStore.setState(initialMembers());
  await members().hydrate({ force: true });
  await waitForPendingSaves();
});
afterEach(() => removeFakeBridge());

describe('the account a workspace holds', () => {
  it('is emptied at sign-out, with the saves it still had pending kept in its own store', async () => {
    members().setSettingsOpen(true);
    members().setDraft('half a thought');
    await members().renameSession('a', 'first name');
    // Signed out while a change still waits for the debounced save.
    useWorkspaceStore.setState({ sessions: members().sessions.map((item) => ({ ...item, title: 'renamed by the first' })) });
    persistSoon();
    useAuthStore.setState({ status: 'signedOut' }, true);
    expect(members()).toMatchObject({ hydrated: false, isSettingsOpen: false, draft: '' });
    expect(JSON.stringify(members().sessions)).not.toContain('first');
    await waitForPendingSaves();
    expect(titles(store, 'user-7')).toEqual(['renamed by the first']);
    expect(store.account('').conversations.size).toBe(0);
    signInAs('user-7');
    await members().hydrate();
    expect(members()).toMatchObject({ draft: 'half a thought', hydratedAccountId: 'user-7' });
  });

  it('shows and saves nothing of the first account while a slow store loads the next', async () => {
    let release = () => {};
    const gate = new Promise<void>((done) => (release = done));
    host.handle('initialize_conversation_store', () => gate.then(() => null));
    useAuthStore.setState({ status: 'signedOut' }, true);
    signInAs('user-8');
    const loading = members().hydrate();
    // Whatever the window does meanwhile stays out of the second account's store.
    expect(JSON.stringify(members().sessions)).not.toContain('first');
    await members().renameSession(members().activeSessionId, 'typed while loading');
    members().setDraft('typed while loading');
    release();
    await loading;
    await waitForPendingSaves();
    expect(members()).toMatchObject({ hydrated: true, hydratedAccountId: 'user-8' });
    expect(JSON.stringify(store.account('user-8'))).not.toContain('first');
    expect(JSON.stringify(store.account('user-8'))).not.toContain('typed while loading');
    // The first account finds its work whole.
    useAuthStore.setState({ status: 'signedOut' }, true);
    signInAs('user-7');
    await members().hydrate();
    expect(members().sessions.map((item) => item.title)).toEqual(['of the first']);
    expect(members().state.events.map((event) => event.text)).toEqual(['hello from the first']);
  });
});
