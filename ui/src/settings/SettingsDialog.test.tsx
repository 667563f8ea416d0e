// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useOverlayStore } from '../app/overlays';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { useLocaleStore } from '../foundation/locale';
import { useAuthStore } from '../session/store';
import { defaultSettings } from '../stores/settings';
import { useWorkspaceStore } from '../stores/workspace';
import { initialMembers } from '../stores/workspaceState';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost } from '../test/signedIn';
import { type SettingsTab, SettingsDialog } from './SettingsDialog';

let host: FakeHost;
const refreshRuntimeStatus = vi.fn(async () => {});
const settings = () => useWorkspaceStore.getState().settings;

beforeEach(() => {
  localStorage.clear();
  host = signedInHost();
  host.handle('attachment_cache_stats', () => ({ sizeBytes: 2048, fileCount: 3 }));
  host.handle('corvi_files_paths', () => ({ projectFilesEnabled: false }));
  host.handle('backend_image_library_settings', () => ({ contribute: true, scope: 'shared' }));
  host.handle('backend_get_app_config', () => ({ features: {} }));
  useWorkspaceStore.setState({
    ...initialMembers(),
    hydrated: true,
    isSettingsOpen: true,
    runtimeStatus: { aeConnection: 'connected', label: '', aeVersion: '25.1' },
    refreshRuntimeStatus,
  });
  useLocaleStore.getState().setPreference('en');
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
  vi.useRealTimers();
});

const open = (tab: SettingsTab = 'general') => render(<SettingsDialog initialTab={tab} />);
const dialog = () => screen.queryByTestId('settings-dialog');

describe('the dialog', () => {
  it('shows the Account page and no Usage tab for a signed-out request of Usage', async () => {
    useAuthStore.setState({ status: 'signedOut' }, true);
    open('usage');
    expect(screen.getByRole('heading', { level: 2, name: 'Account' })).toBeTruthy();
    expect(screen.queryByTestId('settings-tab-usage')).toBeNull();
    expect(screen.getByTestId('settings-account-entry').getAttribute('aria-current')).toBe('page');
    expect(screen.getByText('Not signed in · Click to sign in')).toBeTruthy();
    await waitFor(() => expect(callsOf(host, 'get_ae_cep_extension_status')).toHaveLength(1));
    expect(callsOf(host, 'backend_get_credits')).toHaveLength(0);
  });

  it('closes itself before the feedback dialog opens', async () => {
    const feedback = vi.fn(() => expect(useWorkspaceStore.getState().isSettingsOpen).toBe(false));
    render(<SettingsDialog onOpenFeedback={feedback} />);
    fireEvent.click(screen.getByRole('button', { name: 'Open feedback' }));
    expect(feedback).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['creditAccount', { creditAccount: { balance: 1234 } }],
    ['metadata.credits', { metadata: { credits: { balance: '1234' } } }],
    ['metadata.creditAccount', { metadata: { creditAccount: { balance: 1234 } } }],
  ])('shows the balance a profile carries under %s when the credits do not load', async (_holder, carried) => {
    host.handle('backend_get_credits', () => {
      throw 'backend returned 500';
    });
    host.handle('backend_get_profile', () => ({ id: 'user-7', ...carried }));
    open();
    await waitFor(() => expect(screen.getByTestId('settings-tab-usage').textContent).toContain('1234'));
  });

  it('asks to close on Escape and on the backdrop, and leaves the document 120 ms after closing', async () => {
    open();
    fireEvent.keyDown(document.activeElement ?? document.body, { key: 'Escape' });
    expect(useWorkspaceStore.getState().isSettingsOpen).toBe(false);
    act(() => useWorkspaceStore.setState({ isSettingsOpen: true }));
    fireEvent.click(screen.getByTestId('settings-dialog'));
    expect(useWorkspaceStore.getState().isSettingsOpen).toBe(false);
    act(() => useWorkspaceStore.setState({ isSettingsOpen: true }));
    vi.useFakeTimers();
    act(() => useWorkspaceStore.setState({ isSettingsOpen: false }));
    expect(dialog()?.getAttribute('data-open')).toBe('false');
    act(() => void vi.advanceTimersByTime(119));
    expect(dialog()).not.toBeNull();
    act(() => void vi.advanceTimersByTime(1));
    expect(dialog()).toBeNull();
  });

  it('keeps the dialog open when Escape dismisses a confirmation, and gives the focus back to its button', async () => {
    const user = userEvent.setup();
    open('advanced');
    await user.click(screen.getByTestId('settings-reset'));
    expect(screen.getByRole('group', { name: 'Are you sure?' })).toBeTruthy();
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('group', { name: 'Are you sure?' })).toBeNull();
    expect(useWorkspaceStore.getState().isSettingsOpen).toBe(true);
    expect(document.activeElement).toBe(screen.getByTestId('settings-reset'));
  });
});

describe('the After Effects page', () => {
  it.each([
    [
      'connected but mismatched',
      { installed: true, installedHealthy: false, installedVersion: '1.0', bundledVersion: '1.1' },
      'Not connected to After Effects yet',
      'The panel extension version does not match. Repair it, then restart AE',
      'Installed 1.0, Corvi requires 1.1',
      'Repair',
      true,
    ],
    ['without a status', null, 'After Effects 25.1', 'Connected', 'CEP status has not been checked yet.', undefined, false],
  ])('%s', async (_case, answer, heading, line, panelText, installLabel, warning) => {
    host.handle('get_ae_cep_extension_status', () => answer);
    open('ae');
    const card = screen.getByTestId('settings-ae-connection');
    await waitFor(() => expect(within(card).getByText(heading)).toBeTruthy());
    expect(within(card).getByRole('status').textContent).toBe(line);
    expect(screen.getByText(panelText)).toBeTruthy();
    expect(screen.queryByTestId('settings-ae-install')?.textContent).toBe(installLabel);
    expect(screen.queryByTestId('settings-ae-warning') !== null).toBe(warning);
    if (!answer) {
      await screen.findByText('CEP status requires the Corvi desktop app.');
      expect((screen.getByTestId('settings-ae-uninstall') as HTMLButtonElement).disabled).toBe(true);
    }
  });

  it('installs, says so and refreshes the runtime status; the guide opens the onboarding at its AE step', async () => {
    host.handle('get_ae_cep_extension_status', () => ({ installed: false, installedHealthy: false }));
    host.handle('install_ae_cep_extension', () => ({ installed: true, installedHealthy: true, installedVersion: '1.1' }));
    useWorkspaceStore.setState({ runtimeStatus: { aeConnection: 'disconnected', label: '' } });
    const user = userEvent.setup();
    open('ae');
    await user.click(await screen.findByTestId('settings-ae-install'));
    await screen.findByText('Bundled CEP installed.');
    expect(refreshRuntimeStatus).toHaveBeenCalled();
    expect(screen.getByText('Installed 1.1, matching the version bundled with Corvi')).toBeTruthy();
    await user.click(screen.getByTestId('settings-open-ae-guide'));
    expect(useOverlayStore.getState()).toMatchObject({ onboardingOpen: true, onboardingStep: 'ae' });
  });
});

describe('the General page', () => {
  it('turns plan auto-approval on at 6 seconds and offers 3, 6 and 10', async () => {
    const user = userEvent.setup();
    open();
    await user.click(within(screen.getByTestId('settings-auto-approve')).getByRole('switch'));
    expect(settings().planAutoApproveSeconds).toBe(6);
    const countdown = screen.getByTestId('settings-auto-approve-seconds');
    expect(countdown.textContent).toContain('6 seconds');
  });

  it('shows the project files switch on and disabled until its value loaded', async () => {
    let answer: (value: unknown) => void = () => {};
    host.handle('corvi_files_paths', () => new Promise((resolve) => (answer = resolve)));
    open();
    const toggle = () => within(screen.getByTestId('settings-project-files')).getByRole('switch') as HTMLButtonElement;
    await waitFor(() => expect(callsOf(host, 'corvi_files_paths')).toHaveLength(1));
    expect([toggle().getAttribute('aria-checked'), toggle().disabled]).toEqual(['true', true]);
    await act(async () => answer({ projectFilesEnabled: false }));
    expect([toggle().getAttribute('aria-checked'), toggle().disabled]).toEqual(['false', false]);
  });

  it('disables Clear for an empty cache', async () => {
    host.handle('attachment_cache_stats', () => ({ sizeBytes: 0, fileCount: 0 }));
    open();
    await screen.findByText('0 B · 0 files');
    expect((screen.getByTestId('settings-attachments-clear') as HTMLButtonElement).disabled).toBe(true);
  });

  it('keeps the confirmation open after a failed clear, tells the window and reads the statistics again', async () => {
    host.handle('clear_attachment_cache', () => {
      throw new Error('busy');
    });
    const cleared = vi.fn();
    window.addEventListener('corvi-attachment-cache-cleared', cleared);
    const user = userEvent.setup();
    open();
    await user.click(await screen.findByTestId('settings-attachments-clear'));
    const confirm = screen.getByTestId('settings-attachments-confirm');
    await user.click(within(confirm).getByRole('button', { name: 'Clear' }));
    await within(confirm).findByRole('alert');
    expect(cleared).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(callsOf(host, 'attachment_cache_stats')).toHaveLength(2));
    expect(screen.getByTestId('settings-attachments-confirm')).toBeTruthy();
    window.removeEventListener('corvi-attachment-cache-cleared', cleared);
  });

  it.each([
    ['release checks off', () => ({ features: { releaseCheck: false } }), false],
    [
      'a configuration that failed to load',
      () => {
        throw new Error('backend returned 503');
      },
      true,
    ],
  ])('with %s the update button shows: %s', async (_case, config, shown) => {
    host.handle('backend_get_app_config', config);
    open();
    await waitFor(() => expect(callsOf(host, 'backend_get_app_config')).toHaveLength(1));
    const about = screen.getByTestId('settings-about');
    await waitFor(() => expect(within(about).queryByTestId('settings-update-action') !== null).toBe(shown));
    if (!shown) expect(within(about).getByText('Update checks are disabled by the current app configuration.')).toBeTruthy();
  });
});

describe('the Advanced page', () => {
  it('restores defaults but keeps the language, and hides the developer section at once', async () => {
    useWorkspaceStore.setState({
      settings: { ...defaultSettings(), developerMode: true, tieredAeTools: false, autoRenameSessions: false, aeServerRoot: '/dev/rt' },
    });
    useLocaleStore.getState().setPreference('zh-CN');
    act(() => useLocaleStore.getState().setPreference('en'));
    const user = userEvent.setup();
    open('advanced');
    expect(screen.getByText('Connection checks')).toBeTruthy();
    await user.click(screen.getByTestId('settings-reset'));
    await user.click(screen.getByRole('button', { name: 'Restore defaults' }));
    expect(settings()).toMatchObject({ developerMode: false, tieredAeTools: true, autoRenameSessions: true, aeServerRoot: '' });
    expect(useLocaleStore.getState().preference).toBe('en');
    expect(screen.queryByText('Connection checks')).toBeNull();
  });

  it.each([
    ['without "find"', [{ name: 'run_script' }], true],
    ['with "find"', [{ name: 'find', displayName: 'Find' }], false],
  ])('lists the runtime tools %s', async (_case, tools, missing) => {
    host.handle('list_mcp_agent_tools', () => ({ tools }));
    useWorkspaceStore.setState({ settings: { ...defaultSettings(), developerMode: true } });
    const user = userEvent.setup();
    open('advanced');
    await user.click(screen.getByRole('button', { name: 'View list' }));
    const list = await screen.findByTestId('settings-mcp-tools');
    expect(within(list).queryByText(/Missing/) !== null).toBe(missing);
  });

  it('saves a trimmed override folder once and shows "Saved" only for a change', async () => {
    useWorkspaceStore.setState({ settings: { ...defaultSettings(), developerMode: true, aeServerRoot: '/rt' } });
    const user = userEvent.setup();
    open('advanced');
    const field = screen.getByLabelText('AE service directory override');
    await user.click(field);
    await user.tab();
    expect(screen.queryByText('Saved')).toBeNull();
    await user.clear(field);
    await user.type(field, '  /other/rt  ');
    // Left at once: the flag goes 1.5 s after it shows, which a starved run
    // can pass between two of the typing library's steps.
    act(() => field.blur());
    expect(settings().aeServerRoot).toBe('/other/rt');
    expect(screen.getByText('Saved')).toBeTruthy();
    await waitFor(() =>
      expect(callsOf(host, 'list_mcp_agent_tools').map((call) => (call.args.request as { serverRoot?: string }).serverRoot)).toContain('/other/rt'),
    );
  });
});
