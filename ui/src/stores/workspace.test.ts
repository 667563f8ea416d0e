// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { installRevisionedStore, type RevisionedStore } from '../fake-bridge/revisionedStore';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost } from '../test/signedIn';
import { waitForPendingSaves } from './conversationStorage';
import { leaveAccount } from './accountSwitch';
import { insertIntoDraft, useWorkspaceStore } from './workspace';
import { initialMembers } from './workspaceState';
import { compReference } from './composer/referenceDisplay';
import { forgetRecentReferences } from './composer/recentReferences';

const members = () => useWorkspaceStore.getState();

let host: FakeHost;
let store: RevisionedStore;
beforeEach(async () => {
  localStorage.clear();
  host = signedInHost();
  store = installRevisionedStore(host);
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  for (const id of ['a', 'b']) {
    store.account('user-7').conversations.set(id, {
      meta: { id, title: id, modelId: 'corvi-lite', corviAvatar: 'corvi', status: 'idle', updatedAt: `2026-01-0${id === 'a' ? 2 : 1}T00:00:00.000Z` },
      revision: 1,
      events: [{ type: 'conversation.message', role: 'user', text: `hello ${id}` }],
      archived: false,
    });
  }
  useWorkspaceStore.setState(initialMembers());
  await members().hydrate({ force: true });
  await waitForPendingSaves();
});
afterEach(() => {
  removeFakeBridge();
  forgetRecentReferences();
});

describe('drafts', () => {
  it.each([
    ['ends in "@"', 'look at @', 'Comp 1', 'look at Comp 1'],
    ['ends in a letter', 'look at', 'Comp 1', 'look at Comp 1 '],
    ['is empty', '', 'Comp 1', 'Comp 1 '],
  ])('insertIntoDraft when the draft %s', (_name, draft, text, expected) => {
    expect(insertIntoDraft(draft, text)).toBe(expected);
  });

  it('appendDraft trims before adding a line', () => {
    members().setDraft('  first  ');
    members().appendDraft('second');
    expect(members().draft).toBe('first\nsecond');
    members().setDraft('   ');
    members().appendDraft('only');
    expect(members().draft).toBe('only');
  });
});

describe('references', () => {
  it('insertReference puts a distinct copy into the draft, fills it from the snapshot and records it as recent', async () => {
    host.handle('read_recent_references', () => []);
    useWorkspaceStore.setState({
      isReferencePanelOpen: true,
      referenceSnapshot: { ...members().referenceSnapshot, projectName: 'Promo', comps: [{ id: 'c', itemId: 12, name: 'Main' }] },
    });
    members().setDraft('look at @');
    const picked = compReference({ name: 'Main' });
    members().insertReference(picked);
    members().insertReference(picked);
    const [first, second] = members().selectedReferences;
    expect(members().draft).toBe('look at @[Comp](Main) @[Comp](Main) ');
    expect(first).toMatchObject({ compId: 12, projectName: 'Promo', implicit: false });
    expect(first!.id).toMatch(/^comp:Main:[0-9a-f-]{36}$/);
    expect(second!.id).not.toBe(first!.id);
    expect(members().isReferencePanelOpen).toBe(false);
    await vi.waitFor(() => expect(callsOf(host, 'write_recent_references')).toHaveLength(2));
    expect(callsOf(host, 'write_recent_references')[1]!.args.references).toHaveLength(1);
  });
});

describe('conversations', () => {
  it('parks the composer when switching and brings it back', async () => {
    members().setDraft('for a');
    await members().selectSession('b');
    expect(members()).toMatchObject({ activeSessionId: 'b', draft: '' });
    expect(members().composerDrafts.a?.draft).toBe('for a');
    await members().selectSession('a');
    expect(members().draft).toBe('for a');
  });

  it('loads an unloaded conversation once when it is selected twice in quick succession', async () => {
    expect(members().sessions.find((item) => item.id === 'b')?.historyLoaded).toBe(false);
    await Promise.all([members().selectSession('b'), members().selectSession('b')]);
    expect(members().activeSessionId).toBe('b');
    expect(callsOf(host, 'load_conversation').filter((call) => call.args.id === 'b')).toHaveLength(1);
    expect(members().state.events).toHaveLength(1);
  });

  it('reads the store once when asked again while its load runs, and again when that load was overtaken', async () => {
    const listings = () => callsOf(host, 'list_conversations').length;
    useWorkspaceStore.setState(initialMembers());
    const before = listings();
    await Promise.all([members().hydrate(), members().hydrate()]);
    expect(listings() - before).toBe(1);
    expect(members()).toMatchObject({ hydrated: true, hydratedAccountId: 'user-7', activeSessionId: 'a' });

    // An account left while the load runs: the load gives up, the call that
    // joined it loads again.
    useWorkspaceStore.setState(initialMembers());
    const first = members().hydrate();
    const second = members().hydrate();
    leaveAccount(useWorkspaceStore);
    await Promise.all([first, second]);
    expect(listings() - before).toBe(3);
    expect(members()).toMatchObject({ hydrated: true, hydratedAccountId: 'user-7' });
  });

  it('renames with collapsed white space and ignores a blank title', async () => {
    await members().renameSession('a', '  new \n  name ');
    expect(members().sessions.find((item) => item.id === 'a')).toMatchObject({ title: 'new name', titleSource: 'manual' });
    await members().renameSession('a', '   ');
    expect(members().sessions.find((item) => item.id === 'a')?.title).toBe('new name');
    await waitForPendingSaves();
    expect(store.account('user-7').conversations.get('a')?.meta.title).toBe('new name');
  });
});
