// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useOverlayStore } from '../app/overlays';
import type { ConversationRecord } from '../conversation/model';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { useWorkspaceStore } from '../stores/workspace';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost } from '../test/signedIn';
import { keyCaps } from './checks';
import { useOnboardingAutoOpen } from './controller';
import { OnboardingGuide } from './OnboardingGuide';
import { currentRecord, markAeSetupPending, PENDING_KEY, readOnboardingRecord, USER_KEY_PREFIX } from './record';

const USER_KEY = `${USER_KEY_PREFIX}user-7`;
const initialWorkspace = useWorkspaceStore.getState();

let host: FakeHost;
beforeEach(() => {
  localStorage.clear();
  vi.spyOn(document, 'hasFocus').mockReturnValue(true);
  host = signedInHost();
  useOverlayStore.setState({ onboardingOpen: false, onboardingStep: null, billingOpen: false });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  removeFakeBridge();
  useWorkspaceStore.setState(initialWorkspace, true);
});

const settle = () => act(async () => {});
const hydrateFor = (userId: string) =>
  useWorkspaceStore.setState({ hydrated: true, hydratedAccountId: userId, aeSetupOnboarding: readOnboardingRecord(userId) as never });

describe('the onboarding record', () => {
  it.each([
    ['a skipped guide', JSON.stringify({ phase: 'dismissed', flow: { version: 1, status: 'skipped' } }), false],
    ['a completed guide', JSON.stringify({ phase: 'completed', flow: { version: 1, status: 'completed', lastStep: 'quickCorvi' } }), false],
    ['no flow', JSON.stringify({ phase: 'cep_installed' }), true],
    ['a flow of version 0', JSON.stringify({ flow: { version: 0, status: 'completed' } }), true],
    ['a flow of an unknown status', JSON.stringify({ flow: { version: 1, status: 'later' } }), true],
    ['text that is not JSON', '{phase:', true],
    ['nothing', null, true],
  ])('with %s (stored %j) opens the guide by itself: %s', (_case, stored, opens) => {
    if (stored !== null) localStorage.setItem(USER_KEY, stored);
    hydrateFor('user-7');
    renderHook(() => useOnboardingAutoOpen());
    expect(useOverlayStore.getState().onboardingOpen).toBe(opens);
  });

  it('opens once per mount, and only for the account the workspace loaded', () => {
    hydrateFor('someone-else');
    const { rerender } = renderHook(() => useOnboardingAutoOpen());
    expect(useOverlayStore.getState().onboardingOpen).toBe(false);
    act(() => void hydrateFor('user-7'));
    expect(useOverlayStore.getState().onboardingOpen).toBe(true);
    act(() => useOverlayStore.getState().closeOnboarding());
    act(() => void useWorkspaceStore.setState({ hydrated: false }));
    act(() => void hydrateFor('user-7'));
    rerender();
    expect(useOverlayStore.getState().onboardingOpen).toBe(false);
  });

  it('opens the guide once after a registration left its mark', () => {
    localStorage.setItem(USER_KEY, JSON.stringify({ flow: { version: 1, status: 'skipped' } }));
    markAeSetupPending();
    expect(Number.isNaN(Date.parse(localStorage.getItem(PENDING_KEY)!))).toBe(false);
    hydrateFor('user-7');
    renderHook(() => useOnboardingAutoOpen());
    expect(useOverlayStore.getState().onboardingOpen).toBe(true);
    expect(localStorage.getItem(PENDING_KEY)).toBeNull();
  });

  it.each([
    ['in_flow', 'dismissed'],
    ['completed', 'completed'],
  ])('skipping at the ae step from phase %s stores the phase %s', (phase, stored) => {
    useWorkspaceStore.setState({ aeSetupOnboarding: { phase } });
    render(<OnboardingGuide open step="ae" onClose={() => useOverlayStore.getState().closeOnboarding()} />);
    fireEvent.click(screen.getByTestId('onboarding-skip'));
    const saved = JSON.parse(localStorage.getItem(USER_KEY)!);
    expect(saved).toMatchObject({ phase: stored, flow: { version: 1, status: 'skipped', lastStep: 'ae' } });
    expect(currentRecord()).toEqual(saved);
  });
});

describe('the credits step', () => {
  const entry = (reason: string, delta: number) => ({ id: reason, createdAt: '2026-01-01T00:00:00Z', delta, reason });
  it.each([
    ['the grant the account received', [entry('response_completed', -44), entry('alpha_grant', 5000)], 'You received 5,000 Credits'],
    ['no figure when the ledger shows no grant', [entry('top_up', 2000)], 'Your Credits'],
  ])('names %s', async (_, ledger, title) => {
    host.handle('backend_get_credits', () => ({ account: { balance: 6956 }, ledger }));
    render(<OnboardingGuide open step="account" onClose={() => {}} />);
    await vi.waitFor(() => expect(screen.getByTestId('onboarding-balance').textContent).toBe('6,956 Credits'));
    expect(screen.getByTestId('onboarding-step-account').querySelector('h2, h3')?.textContent).toBe(title);
  });
});

describe('the After Effects step', () => {
  it('with After Effects closed and no panel, installs the panel once by itself and offers the button again after a failure', async () => {
    host.handle('get_app_status', () => ({ aeProcessRunning: false }));
    host.handle('get_corvi_runtime_status', () => ({ runtimeRunning: true, panelConnected: false }));
    host.handle('get_ae_cep_extension_status', () => ({ installed: false, installedHealthy: false }));
    host.handle('install_ae_cep_extension', () => {
      throw 'disk full';
    });
    render(<OnboardingGuide open step="ae" onClose={() => {}} />);
    const state = (name: string) => screen.getByTestId(`onboarding-check-${name}`).dataset.state;
    await vi.waitFor(() => expect([state('aeRunning'), state('panelInstalled'), state('panelConnected')]).toEqual(['missing', 'missing', 'missing']));
    await vi.waitFor(() => screen.getByTestId('onboarding-install-message'));
    expect(screen.getByTestId('onboarding-step-ae').dataset.action).toBe('install_panel');
    expect(screen.getByTestId('onboarding-install-message').textContent).toBe('The panel could not be installed: disk full');
    fireEvent.click(screen.getByText('Check again'));
    await settle();
    expect(callsOf(host, 'install_ae_cep_extension')).toHaveLength(1);
    screen.getByTestId('onboarding-install');
  });

  it('when connected, every check is ok and the ready line shows, whatever the panel says', async () => {
    host.handle('get_app_status', () => ({ aeProcessRunning: true }));
    host.handle('get_corvi_runtime_status', () => ({ runtimeRunning: true, panelConnected: true }));
    host.handle('get_ae_cep_extension_status', () => ({ installed: true, installedHealthy: false }));
    render(<OnboardingGuide open step="ae" onClose={() => {}} />);
    await vi.waitFor(() => screen.getByTestId('onboarding-ae-ready'));
    await vi.waitFor(() => expect(callsOf(host, 'install_ae_cep_extension')).toHaveLength(1));
    for (const name of ['aeRunning', 'panelInstalled', 'panelConnected']) expect(screen.getByTestId(`onboarding-check-${name}`).dataset.state).toBe('ok');
  });
});

describe('the first task and shortcut steps', () => {
  it('needs After Effects, and starts a new conversation when the current one has events', () => {
    const runTask = vi.fn(async () => {});
    const createSession = vi.fn();
    const withEvents = { id: 'c-1', events: [{ type: 'conversation.message' }] } as unknown as ConversationRecord;
    useWorkspaceStore.setState({ runTask, createSession, sessions: [withEvents], activeSessionId: 'c-1' });
    render(<OnboardingGuide open step="firstTask" onClose={() => {}} />);
    expect(screen.getByTestId('onboarding-run-sample')).toHaveProperty('disabled', true);
    screen.getByText('Connect After Effects first to run the sample task.');
    act(() => void useWorkspaceStore.setState({ runtimeStatus: { aeConnection: 'connected', label: '' } }));
    fireEvent.click(screen.getByTestId('onboarding-run-sample'));
    expect(createSession).toHaveBeenCalledOnce();
    expect(runTask).toHaveBeenCalledExactlyOnceWith(expect.stringContaining('named "Corvi 示例"'));
    expect(screen.getByTestId('onboarding-step-firstTask').dataset.status).toBe('done');
  });

  it.each([
    ['CommandOrControl+Shift+Space', true, ['⌘', '⇧', 'Space']],
    ['CommandOrControl+Shift+Space', false, ['Ctrl', 'Shift', 'Space']],
    [' super + alt + k ', false, ['Win', 'Alt', 'K']],
    ['Ctrl++Option+F5', true, ['⌃', '⌥', 'F5']],
    ['', false, []],
  ])('shows %j as key caps (mac: %s)', (accelerator, mac, caps) => {
    expect(keyCaps(accelerator, mac)).toEqual(caps);
  });
});
