// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useOverlayStore } from '../app/overlays';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { refreshSession, useAuthStore } from '../session/store';
import { useWorkspaceStore } from '../stores/workspace';
import { initialMembers } from '../stores/workspaceState';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost } from '../test/signedIn';
import { forgetPanelUpdate } from './panelUpdate';
import { forgetInputReady } from './perfMeasurements';
import { Workspace } from './Workspace';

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

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  host = signedInHost();
  forgetPanelUpdate();
  forgetInputReady();
  useWorkspaceStore.setState(initialMembers());
});

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  removeFakeBridge();
  useWorkspaceStore.setState(initialMembers());
  useOverlayStore.setState({ skillToOpen: null });
});

const panel = (installed: boolean, healthy: boolean) => ({ installed, installedHealthy: healthy });

describe('the After Effects panel update notice', () => {
  it.each([
    ['not installed', panel(false, false), undefined, undefined],
    ['installed and healthy', panel(true, true), undefined, undefined],
    ['updated', panel(true, false), panel(true, true), 'The AE panel was updated.'],
    ['not healthy after the update', panel(true, false), panel(true, false), 'did not pass verification'],
    ['failed', panel(true, false), new Error('disk full'), 'Reinstall it in Settings: disk full'],
  ])('%s', async (_, status, installed, text) => {
    host.handle('get_ae_cep_extension_status', () => status);
    host.handle('install_ae_cep_extension', () => {
      if (installed instanceof Error) throw installed;
      return installed;
    });
    render(<Workspace />);
    await vi.waitFor(() => expect(callsOf(host, 'get_ae_cep_extension_status')).toHaveLength(1));
    if (text === undefined) {
      await act(async () => {});
      expect(screen.queryByTestId('panel-update-notice')).toBeNull();
      expect(callsOf(host, 'install_ae_cep_extension')).toHaveLength(0);
      return;
    }
    expect((await screen.findByTestId('panel-update-notice')).textContent).toContain(text);
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss the panel update notice' }));
    expect(screen.queryByTestId('panel-update-notice')).toBeNull();
    // A second mount on the same page reuses the outcome.
    cleanup();
    render(<Workspace />);
    await screen.findByTestId('panel-update-notice');
    expect(callsOf(host, 'get_ae_cep_extension_status')).toHaveLength(1);
    expect(callsOf(host, 'install_ae_cep_extension')).toHaveLength(1);
  });
});

describe('developer measurements', () => {
  it('are published only in developer mode and measure typing in the editor', async () => {
    render(<Workspace />);
    await act(async () => useWorkspaceStore.setState({ hydrated: true }));
    const editor = await screen.findByTestId('composer-editor');
    expect(window.__CORVI_PERF__).toBeUndefined();
    // Switched on later, the editor's readiness is recorded then.
    act(() => useWorkspaceStore.setState({ settings: { ...useWorkspaceStore.getState().settings, developerMode: true } }));
    expect(window.__CORVI_PERF__?.snapshot().metrics['startup.input-ready']?.count).toBe(1);
    // A shortcut chord is not typing; a plain key followed by input is.
    fireEvent.keyDown(editor, { key: 'a', ctrlKey: true });
    fireEvent.input(editor);
    fireEvent.keyDown(editor, { key: 'a' });
    fireEvent.input(editor);
    await vi.waitFor(() => expect(window.__CORVI_PERF__?.snapshot().metrics['input.frame']?.count).toBe(1));
    expect(window.__CORVI_PERF__?.snapshot().metrics['render.workspace']?.count).toBeGreaterThan(0);
    act(() => useWorkspaceStore.setState({ settings: { ...useWorkspaceStore.getState().settings, developerMode: false } }));
    expect(window.__CORVI_PERF__).toBeUndefined();
  });

  it('drop a key press waiting for its frame when the window loses the focus, not when an element does', async () => {
    render(<Workspace />);
    await act(async () => useWorkspaceStore.setState({ hydrated: true }));
    const editor = await screen.findByTestId('composer-editor');
    act(() => useWorkspaceStore.setState({ settings: { ...useWorkspaceStore.getState().settings, developerMode: true } }));
    const typed = () => {
      fireEvent.keyDown(editor, { key: 'a' });
      fireEvent.input(editor);
    };
    const frames = () => window.__CORVI_PERF__?.snapshot().metrics['input.frame']?.count ?? 0;
    // Frames asked for after the measurement's own run after them.
    const twoFrames = () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    typed();
    fireEvent.blur(document.body);
    await vi.waitFor(() => expect(frames()).toBe(1));
    typed();
    fireEvent.blur(window);
    await act(twoFrames);
    expect(frames()).toBe(1);
    typed();
    await vi.waitFor(() => expect(frames()).toBe(2));
  });
});

describe('a Skill asked for elsewhere', () => {
  it('opens the settings at the Skills page', () => {
    const tabs: string[] = [];
    render(<Workspace settingsDialog={(tab) => void tabs.push(tab)} />);
    act(() => useOverlayStore.getState().openSkill('corvi-js'));
    expect(useWorkspaceStore.getState().isSettingsOpen).toBe(true);
    expect(tabs.at(-1)).toBe('skills');
  });
});

describe('the low-balance nudge', () => {
  it('reads the balance through the billing client, which refreshes an expired session and asks again once', async () => {
    const tokens: unknown[] = [];
    host.handle('backend_get_credits', (args) => {
      const { config, request } = args as { config: { authorizationToken?: string }; request: unknown };
      tokens.push([config.authorizationToken, request]);
      if (tokens.length === 1) throw new Error('401 unauthorized');
      return { account: { balance: 250, lowBalanceThreshold: 300 } };
    });
    render(<Workspace />);
    await screen.findByTestId('low-balance-nudge');
    expect(tokens).toEqual([
      ['access-1', { limit: 1 }],
      ['access-2', { limit: 1 }],
    ]);
    expect(refreshSession).toHaveBeenCalledTimes(1);
    expect(useAuthStore.getState().status).toBe('signedIn');
  });
});
