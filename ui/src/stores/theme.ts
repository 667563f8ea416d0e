// `ThemeStore`: the appearance preference of this window and the theme it
// resolves to, applied to the document root as soon as the module loads.
import { create } from 'zustand';

export type ThemePreference = 'system' | 'light' | 'dark';
export type ResolvedTheme = 'light' | 'dark';

export const THEME_STORAGE_KEY = 'corvi.desktop.theme.v1';
const LIGHT_QUERY = '(prefers-color-scheme: light)';

export interface ThemeStore {
  preference: ThemePreference;
  resolved: ResolvedTheme;
  setPreference(value: ThemePreference): void;
}

function readPreference(): ThemePreference {
  try {
    const stored = window.localStorage.getItem(THEME_STORAGE_KEY);
    return stored === 'light' || stored === 'dark' ? stored : 'system';
  } catch {
    return 'system';
  }
}

function systemQuery(): MediaQueryList | undefined {
  try {
    return typeof window.matchMedia === 'function' ? window.matchMedia(LIGHT_QUERY) : undefined;
  } catch {
    return undefined;
  }
}

export function resolveTheme(preference: ThemePreference): ResolvedTheme {
  if (preference !== 'system') return preference;
  return systemQuery()?.matches ? 'light' : 'dark';
}

function apply(preference: ThemePreference, resolved: ResolvedTheme): void {
  const root = document.documentElement;
  if (preference === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', preference);
  root.classList.toggle('dark', resolved === 'dark');
  root.style.colorScheme = resolved;
}

export const useThemeStore = create<ThemeStore>()((set, get) => {
  const preference = readPreference();
  const resolved = resolveTheme(preference);
  apply(preference, resolved);
  systemQuery()?.addEventListener('change', () => {
    const current = get().preference;
    const next = resolveTheme(current);
    apply(current, next);
    set({ resolved: next });
  });
  return {
    preference,
    resolved,
    setPreference: (value) => {
      try {
        window.localStorage.setItem(THEME_STORAGE_KEY, value);
      } catch {
        // The choice still applies to this page.
      }
      const next = resolveTheme(value);
      apply(value, next);
      set({ preference: value, resolved: next });
    },
  };
});
