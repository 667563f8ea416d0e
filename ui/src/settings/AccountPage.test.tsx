// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { useLocaleStore } from '../foundation/locale';
import { useAuthStore } from '../session/store';
import { useWorkspaceStore } from '../stores/workspace';
import { initialMembers } from '../stores/workspaceState';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost, TEST_USER } from '../test/signedIn';
import { AVATAR_MAX_BYTES } from './accountValues';
import { AccountPage } from './AccountPage';

let host: FakeHost;
let profile: Record<string, unknown>;

const session = (userId: string) => ({
  accessToken: 'access-2',
  refreshToken: 'refresh-2',
  accessTokenExpiresAt: new Date(Date.now() + 3_600_000).toISOString(),
  user: { id: userId, email: 'ada@example.com' },
});

// The browser hand-off ends with the status answer given, or with a ticket
// exchanged for a session of `userId`.
function handoff(end: { userId: string } | { status: Record<string, unknown> }) {
  host.handle('backend_desktop_olvane_start', () => ({
    sessionId: `handoff-${Math.random()}`,
    authorizationUrl: 'https://account.olvane.com/realms/olvane/protocol/openid-connect/auth',
    expiresAt: new Date(Date.now() + 600_000).toISOString(),
  }));
  host.handle('backend_desktop_olvane_session', () => ('status' in end ? end.status : { status: 'completed', ticket: 't-1' }));
  host.handle('backend_desktop_olvane_exchange', () => session('userId' in end ? end.userId : 'none'));
}

beforeEach(() => {
  host = signedInHost();
  profile = { nickname: 'Ada', email: 'ada@example.com', avatarUrl: 'https://cdn.example.com/a.png' };
  host.handle('backend_get_profile', () => ({ id: 'user-7', ...profile }));
  host.handle('backend_patch_profile', (args) => {
    profile = { ...profile, ...(args.request as object) };
    return { id: 'user-7', ...profile };
  });
  host.handle('backend_upload_profile_avatar', () => ({ id: 'user-7', ...profile, avatarUrl: 'https://cdn.example.com/b.png' }));
  host.handle('save_corvi_session', () => ({ ok: true, path: 'p', nativeSessionGeneration: 2 }));
  useWorkspaceStore.setState({ ...initialMembers() });
  useLocaleStore.getState().setPreference('en');
});
afterEach(() => {
  cleanup();
  removeFakeBridge();
});

const nickname = () => screen.findByRole('textbox', { name: 'Nickname' }) as Promise<HTMLInputElement>;

function chooseAvatar(type: string, size: number) {
  // The size is what the page checks; the bytes are what it sends.
  const file = new File([], 'me.png', { type });
  Object.defineProperty(file, 'size', { value: size });
  Object.defineProperty(file, 'arrayBuffer', { value: async () => new Uint8Array([137, 80, 78, 71]).buffer });
  fireEvent.change(screen.getByTestId('settings-avatar-file'), { target: { files: [file] } });
}

describe('profile', () => {
  it.each([
    ['unchanged', 'Ada', 0],
    ['padded with blanks only', '  Ada  ', 0],
    ['changed', '  Ada L. ', 1],
  ])('a nickname %s is saved %i times, trimmed', async (_name, typed, saves) => {
    render(<AccountPage />);
    const field = await nickname();
    await waitFor(() => expect(field.value).toBe('Ada'));
    fireEvent.change(field, { target: { value: typed } });
    fireEvent.blur(field);
    if (saves) await screen.findByText('Saved');
    expect(callsOf(host, 'backend_patch_profile').map((call) => call.args.request)).toEqual(saves ? [{ nickname: 'Ada L.' }] : []);
    if (saves) expect(field.value).toBe('Ada L.');
  });

  it.each([
    ['a 10 MiB image', 'image/png', AVATAR_MAX_BYTES, undefined],
    ['one byte more', 'image/png', AVATAR_MAX_BYTES + 1, 'Avatar image must be 10 MB or smaller.'],
    ['a text file', 'text/plain', 4, 'Avatar upload only accepts image files.'],
  ])('an avatar of %s', async (_name, type, size, refusal) => {
    render(<AccountPage />);
    await waitFor(() => expect(callsOf(host, 'backend_get_profile')).toHaveLength(1));
    await nickname();
    chooseAvatar(type, size);
    if (refusal) {
      expect(await screen.findByText(refusal)).toBeTruthy();
      expect(callsOf(host, 'backend_upload_profile_avatar')).toHaveLength(0);
      return;
    }
    await waitFor(() => expect(screen.getByTestId('settings-avatar-button').querySelector('img')?.src).toBe('https://cdn.example.com/b.png'));
    expect(callsOf(host, 'backend_upload_profile_avatar')[0]?.args.request).toEqual({ filename: 'me.png', mimeType: 'image/png', bytes: [137, 80, 78, 71] });
  });

  it('shows a failed load with a retry that reads again', async () => {
    let fail = true;
    host.handle('backend_get_profile', () => {
      if (fail) throw 'backend returned 503 Service Unavailable';
      return { id: 'user-7', ...profile };
    });
    render(<AccountPage />);
    fireEvent.click(await screen.findByRole('button', { name: 'Retry' }));
    fail = false;
    await waitFor(() => expect(screen.queryByText('Profile failed to load.')).toBeNull());
  });
});

describe('Olvane account', () => {
  it('opens the account management page on the portal', async () => {
    render(<AccountPage />);
    fireEvent.click(await screen.findByRole('button', { name: 'Manage Olvane Account ↗' }));
    await waitFor(() =>
      expect(callsOf(host, 'opener:open_url').map((call) => call.args.url)).toEqual(['https://account.olvane.com/realms/olvane/account']),
    );
  });

  it.each([
    ['the same account', { userId: 'user-7' }, 'Olvane account linked.', 1],
    ['another account', { userId: 'user-9' }, 'The returned account did not match this Corvi account.', 0],
    [
      'an identity linked elsewhere',
      { status: { status: 'failed', error: { code: 'olvane_identity_conflict' } } },
      'This Olvane account is already linked to another Corvi account. Contact support for help.',
      0,
    ],
    [
      'an e-mail mismatch',
      { status: { status: 'failed', error: { code: 'olvane_claim_email_mismatch', message: 'mismatch' } } },
      'Use a Olvane account with the same email as your Corvi password account.',
      0,
    ],
    [
      'an expired claim',
      { status: { status: 'failed', error: { code: 'olvane_claim_proof_invalid', message: 'no' } } },
      'Your Corvi session expired. Sign in again before linking.',
      0,
    ],
  ])('linking %s', async (_name, end, text, saves) => {
    handoff(end);
    render(<AccountPage />);
    fireEvent.click(await screen.findByTestId('settings-olvane-link'));
    fireEvent.click(screen.getAllByRole('button', { name: 'Link Olvane account' }).at(-1)!);
    expect(await screen.findByText(text)).toBeTruthy();
    expect(callsOf(host, 'backend_desktop_olvane_start')[0]?.args.request).toMatchObject({ claimExistingCorviProfile: true });
    expect(callsOf(host, 'save_corvi_session')).toHaveLength(saves);
    const state = useAuthStore.getState();
    expect(state.status === 'signedIn' && state.session.accessToken).toBe(saves ? 'access-2' : 'access-1');
  });

  it('signs out after the confirmation', async () => {
    host.handle('clear_corvi_session', () => ({ ok: true, path: 'p', nativeSessionGeneration: 2 }));
    render(<AccountPage />);
    fireEvent.click(await screen.findByTestId('settings-sign-out'));
    fireEvent.click(screen.getByRole('button', { name: 'Sign Out' }));
    expect(await screen.findByRole('button', { name: 'Sign in with Olvane' })).toBeTruthy();
    expect(callsOf(host, 'clear_corvi_session')).toHaveLength(1);
  });
});

it('shows nothing of the previous account after a user switch', async () => {
  render(<AccountPage />);
  await waitFor(async () => expect((await nickname()).value).toBe('Ada'));
  host.handle('backend_get_profile', () => new Promise(() => {}));
  act(() =>
    useAuthStore.setState({ status: 'signedIn', session: { accessToken: 'access-9', refreshToken: 'r' }, user: { ...TEST_USER, id: 'user-9', email: 'bo@example.com' } }, true),
  );
  const field = await nickname();
  expect(field.value).toBe('');
  expect(field.disabled).toBe(true);
  expect(screen.queryByText('ada@example.com')).toBeNull();
  expect(screen.getByText('bo@example.com')).toBeTruthy();
});

it('signs in through Olvane when signed out', async () => {
  useAuthStore.setState({ status: 'signedOut' }, true);
  handoff({ userId: 'user-7' });
  render(<AccountPage />);
  fireEvent.click(screen.getByRole('button', { name: 'Sign in with Olvane' }));
  expect(await screen.findByRole('textbox', { name: 'Nickname' })).toBeTruthy();
  expect(callsOf(host, 'backend_desktop_olvane_start')[0]?.args.request).not.toHaveProperty('claimExistingCorviProfile');
});
