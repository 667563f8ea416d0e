// Bundled by the settings suite: the settings dialog alone on a page, open,
// over the fake host the init script installed. `window.__settingsHarness`
// says whether a user is signed in and what the After Effects status is.
import { createRoot } from 'react-dom/client';
import '../src/stores/theme';
import { currentLocale, startLocaleSync } from '../src/foundation/locale';
import { loadTexts } from '../src/foundation/locale/texts';
import { useAuthStore } from '../src/session/store';
import { SettingsDialog } from '../src/settings/SettingsDialog';
import { useWorkspaceStore } from '../src/stores/workspace';

declare global {
  interface Window {
    __settingsHarness?: { signedIn?: boolean; aeConnection?: 'connected' | 'checking' | 'disconnected' };
    __openSettings?: (open: boolean) => void;
  }
}

const options = window.__settingsHarness ?? {};
if (options.signedIn) {
  useAuthStore.setState(
    {
      status: 'signedIn',
      session: { accessToken: 'access-1', refreshToken: 'refresh-1' },
      user: { id: 'user-7', email: 'ada@example.com', displayName: 'Ada', avatarUrl: null, status: null },
    },
    true,
  );
} else {
  useAuthStore.setState({ status: 'signedOut' }, true);
}
useWorkspaceStore.setState({
  hydrated: true,
  isSettingsOpen: true,
  runtimeStatus: { aeConnection: options.aeConnection ?? 'disconnected', label: '' },
  refreshRuntimeStatus: async () => {},
});
window.__openSettings = (open) => useWorkspaceStore.getState().setSettingsOpen(open);
// As the page's entry does, the stored language's table is in before the first render.
await loadTexts(currentLocale());
startLocaleSync();
createRoot(document.getElementById('root')!).render(<SettingsDialog />);
