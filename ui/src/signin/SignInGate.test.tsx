// @vitest-environment jsdom
import { act, cleanup, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createFakeHost } from '../fake-bridge/fakeHost';
import { APP_COMMANDS, removeFakeBridge } from '../test/fakeBridge';

afterEach(() => {
  cleanup();
  removeFakeBridge();
});

const session = { accessToken: 'access-1', refreshToken: 'refresh-1', user: { id: 'user-1', email: 'ada@example.com' } };

// Signed in through a desktop whose session answers say (or not) that the
// tokens are kept in the session file.
async function signedIn(tokensInSessionFile: boolean) {
  vi.resetModules();
  const host = createFakeHost(APP_COMMANDS);
  window.__CORVI_BRIDGE__ = host.bridge;
  let generation = 1;
  const told = tokensInSessionFile ? { tokensInSessionFile: true } : {};
  host.handle('load_corvi_session', () => ({ session: null, path: 'p', nativeSessionGeneration: generation }));
  host.handle('save_corvi_session', () => ({ ok: true, path: 'p', nativeSessionGeneration: ++generation, ...told }));
  host.handle('backend_auth_email_login', () => session);
  const store = await import('../session/store');
  const { SignInGate } = await import('./SignInGate');
  store.getAuthState();
  await act(() => store.signInWithEmail('ada@example.com', 'pw'));
  render(<SignInGate>workspace</SignInGate>);
  await screen.findByText('workspace');
}

describe('sign-in gate', () => {
  it('says once, until dismissed, that the sign-in is kept in a private file', async () => {
    await signedIn(true);
    const notice = screen.getByTestId('token-file-notice');
    expect(notice.textContent).toContain('No system keyring answered');
    await userEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByTestId('token-file-notice')).toBeNull();
  });

  it('shows no notice when the keyring keeps the sign-in', async () => {
    await signedIn(false);
    expect(screen.queryByTestId('token-file-notice')).toBeNull();
  });
});
