// Must stay the first import: it installs the start-up error handlers before
// any other module is evaluated.
import './boot/install';
import './boot/style.css';
// Starts loading the window's view while the rest of the page's modules run.
import './app/deferred';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './app/App';
import { isDesktopHost } from './foundation/commands';
import { currentLocale, startLocaleSync } from './foundation/locale';
import { loadStartTexts } from './foundation/locale/texts';
// Applies the stored appearance before the first render.
import './stores/theme';

async function mount(root: HTMLElement): Promise<void> {
  // A page opened by the development server gets the fake host, so the
  // interface can be tried in a plain browser.
  if (import.meta.env.DEV && !isDesktopHost()) {
    const { installPreviewHost } = await import('./fake-bridge/preview');
    installPreviewHost();
  }
  // The texts the sign-in screen shows are in before the first render
  // (English comes with this script, the rest of the table with the
  // workspace, app/deferred); a table that does not load leaves the texts in
  // English.
  await loadStartTexts(currentLocale()).catch(() => {});
  startLocaleSync();
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

// The boot page always has the root; without it the boot card stays up.
const root = document.getElementById('root');
if (root) void mount(root);
