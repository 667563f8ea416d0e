// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';

// The store reads storage and the media query when its module loads, so each
// case loads it afresh.
function systemPrefersLight(light: boolean) {
  const listeners: (() => void)[] = [];
  const query = {
    matches: light,
    addEventListener: (_: string, listener: () => void) => listeners.push(listener),
  };
  vi.stubGlobal('matchMedia', () => query);
  return (next: boolean) => {
    query.matches = next;
    for (const listener of listeners) listener();
  };
}

async function freshStore() {
  vi.resetModules();
  return (await import('./theme')).useThemeStore;
}

const root = document.documentElement;

afterEach(() => {
  vi.unstubAllGlobals();
  localStorage.clear();
  root.removeAttribute('data-theme');
  root.className = '';
});

describe('ThemeStore', () => {
  it.each([
    ['nothing stored', undefined, 'system', 'dark'],
    ['a bad value', 'purple', 'system', 'dark'],
    ['light', 'light', 'light', 'light'],
  ])('%s at start', async (_case, stored, preference, resolved) => {
    systemPrefersLight(false);
    if (stored) localStorage.setItem('corvi.desktop.theme.v1', stored);
    const store = await freshStore();
    expect(store.getState()).toMatchObject({ preference, resolved });
    expect(root.getAttribute('data-theme')).toBe(preference === 'system' ? null : preference);
    expect(root.classList.contains('dark')).toBe(resolved === 'dark');
  });

  it('follows the system while on "system" and stops once a theme is chosen', async () => {
    const change = systemPrefersLight(false);
    const store = await freshStore();
    change(true);
    expect(store.getState().resolved).toBe('light');
    expect(root.classList.contains('dark')).toBe(false);
    store.getState().setPreference('dark');
    change(true);
    expect(store.getState()).toMatchObject({ preference: 'dark', resolved: 'dark' });
    expect(root.getAttribute('data-theme')).toBe('dark');
    expect(localStorage.getItem('corvi.desktop.theme.v1')).toBe('dark');
  });
});
