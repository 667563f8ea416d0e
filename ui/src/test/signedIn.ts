import { createFakeHost, type FakeHost } from '../fake-bridge/fakeHost';
import { useAuthStore } from '../session/store';
import { APP_COMMANDS } from './fakeBridge';

export const TEST_USER = { id: 'user-7', email: 'ada@example.com', displayName: null, avatarUrl: null, status: null };

// A fake host in the page and a signed-in user, as after a sign-in.
export function signedInHost(label = 'main'): FakeHost {
  const host = createFakeHost(APP_COMMANDS, label);
  host.handle('load_corvi_session', () => ({ session: null, path: 'p', nativeSessionGeneration: 1 }));
  window.__CORVI_BRIDGE__ = host.bridge;
  useAuthStore.setState(
    { status: 'signedIn', session: { accessToken: 'access-1', refreshToken: 'refresh-1' }, user: TEST_USER },
    true,
  );
  return host;
}

export const callsOf = (host: FakeHost, command: string) => host.calls.filter((call) => call.command === command);
