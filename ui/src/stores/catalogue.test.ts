// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { newConversation } from '../conversation/conversationRecord';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { removeFakeBridge } from '../test/fakeBridge';
import { refreshSession, useAuthStore } from '../session/store';
import { signedInHost } from '../test/signedIn';
import { callBackendWithAuth, callWithSession } from './catalogue';
import { defaultSettings } from './settings';
import { useWorkspaceStore } from './workspace';
import { initialMembers } from './workspaceState';

// The session store's refresh has its own tests; here it only hands out new tokens.
vi.mock('../session/store', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../session/store')>();
  return {
    ...actual,
    refreshSession: vi.fn(async () => {
      const session = { accessToken: 'access-2', refreshToken: 'refresh-2' };
      actual.useAuthStore.setState({ status: 'signedIn', session, user: { id: 'user-7', email: null, displayName: null, avatarUrl: null, status: null } }, true);
      return session;
    }),
  };
});

let host: FakeHost;
const members = () => useWorkspaceStore.getState();

beforeEach(() => {
  localStorage.clear();
  host = signedInHost();
  useWorkspaceStore.setState(initialMembers());
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(removeFakeBridge);

describe('refreshModelCatalog', () => {
  it('switches only the conversations whose model left the list and says so', async () => {
    host.handle('backend_get_models', () => ({
      data: [{ id: 'corvi-lite', displayName: 'Lite' }, { id: 'corvi-max', displayName: 'Max' }, { id: 'corvi-lite' }],
      defaultModel: 'corvi-max',
    }));
    const kept = newConversation('kept', [], 'corvi-lite');
    const gone = newConversation('gone', [], 'corvi-pro');
    useWorkspaceStore.setState({ sessions: [kept, gone], settings: { ...defaultSettings(), modelId: 'corvi-pro' } });

    await members().refreshModelCatalog({ readOnlyWorkspace: true });

    expect(members().availableModels).toEqual(['corvi-lite', 'corvi-max']);
    expect(members().settings.modelId).toBe('corvi-max');
    expect(members().sessions.map((item) => [item.modelId, item.modelUnavailable])).toEqual([
      ['corvi-lite', undefined],
      ['corvi-max', true],
    ]);
    expect(members().modelCatalogStatus).toEqual({
      state: 'ready',
      message: 'This conversation’s previous tier is no longer available. Switched to Max for the next turn.',
    });
  });

  it('falls back to the cached list when the server cannot be reached', async () => {
    host.handle('backend_get_models', () => ({ data: [{ id: 'corvi-lite' }, { id: 'corvi-pro' }] }));
    await members().refreshModelCatalog({ readOnlyWorkspace: true });
    host.handle('backend_get_models', () => {
      throw 'network down';
    });
    await members().refreshModelCatalog({ readOnlyWorkspace: true });
    expect(members().availableModels).toEqual(['corvi-lite', 'corvi-pro']);
    expect(members().modelCatalogStatus.state).toBe('error');
    expect(members().modelCatalogStatus.message).toMatch(/^The model list is temporarily offline\. Showing the last successful list from /);
  });
});

describe('callBackendWithAuth', () => {
  it('refreshes the session once on an authorisation failure and repeats the call', async () => {
    const tokens: (string | undefined)[] = [];
    const answer = await callBackendWithAuth(defaultSettings(), async (connection) => {
      tokens.push(connection.authorizationToken);
      if (tokens.length === 1) throw new Error('401 unauthorized');
      return 'ok';
    });
    expect(answer).toBe('ok');
    expect(tokens).toEqual(['access-1', 'access-2']);
    expect(refreshSession).toHaveBeenCalledTimes(1);
  });
});

describe('callWithSession', () => {
  it('fails with the login text before any call when signed out', async () => {
    useAuthStore.setState({ status: 'signedOut' }, true);
    const call = vi.fn(async () => 'never');
    await expect(callWithSession(defaultSettings(), 'Sign in first.', call)).rejects.toThrow('Sign in first.');
    expect(call).not.toHaveBeenCalled();
  });

  it.each([
    ['a second authorisation failure is passed on', ['401 unauthorized', '401 unauthorized'], 2, 1, '401 unauthorized'],
    ['another failure is passed on without a refresh', ['backend returned 500'], 1, 0, 'backend returned 500'],
  ])('%s', async (_case, failures, calls, refreshes, message) => {
    let made = 0;
    const call = async () => {
      const failure = failures[made++];
      if (failure) throw new Error(failure);
      return 'ok';
    };
    await expect(callWithSession(defaultSettings(), 'Sign in first.', call)).rejects.toThrow(message);
    expect(made).toBe(calls);
    expect(refreshSession).toHaveBeenCalledTimes(refreshes);
  });
});

describe('updateSettings', () => {
  it('turns webview tool execution back to host when developer mode goes off', () => {
    members().updateSettings({ developerMode: true, toolExecution: 'webview' });
    expect(members().settings.toolExecution).toBe('webview');
    members().updateSettings({ developerMode: false });
    expect(members().settings.toolExecution).toBe('host');
    expect(JSON.parse(localStorage.getItem('corvi.desktop.settings.v1') ?? '{}')).toMatchObject({ toolExecution: 'host' });
  });
});
