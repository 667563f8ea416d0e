// One locale store per window: the stored preference and the locale it
// resolves to. The document's language and the native side follow the
// resolved locale, not the preference.
import { create } from 'zustand';
import { setUiLocale } from '../native/shell';
import { type LanguagePreference, LANGUAGE_STORAGE_KEY, type Locale, readLanguagePreference, resolveLocale } from './preference';
import { loadTexts, textsLoaded } from './texts';

export interface LocaleState {
  preference: LanguagePreference;
  locale: Locale;
  setPreference: (value: LanguagePreference) => void;
}

function writePreference(value: LanguagePreference): void {
  try {
    window.localStorage.setItem(LANGUAGE_STORAGE_KEY, value);
  } catch {
    // The interface keeps working in the resolved locale.
  }
}

// A choice whose language table is not in whole yet shows once it has
// loaded (a table that does not load leaves the interface as it was); of
// choices made meanwhile, the last one holds.
let choices = 0;

export const useLocaleStore = create<LocaleState>()((set, get) => {
  const preference = readLanguagePreference();
  return {
    preference,
    locale: resolveLocale(preference),
    setPreference: (value) => {
      const locale = resolveLocale(value);
      const choice = ++choices;
      const apply = () => {
        if (choice !== choices) return;
        writePreference(value);
        set({ preference: value, locale });
        document.documentElement.lang = locale;
      };
      // A choice that keeps the locale changes no text.
      if (locale === get().locale || textsLoaded(locale)) apply();
      else loadTexts(locale).then(apply, () => {});
    },
  };
});

function announce(locale: Locale): void {
  document.documentElement.lang = locale;
  setUiLocale(locale);
}

// Sets the document language, tells the native side, and does both again on
// every change of the resolved locale. Answers the function that stops it.
export function startLocaleSync(): () => void {
  announce(useLocaleStore.getState().locale);
  return useLocaleStore.subscribe((state, previous) => {
    if (state.locale !== previous.locale) announce(state.locale);
  });
}

export function currentLocale(): Locale {
  return useLocaleStore.getState().locale;
}

// Runs `load` once the whole table of the interface's language is in: for a
// module that makes texts as it loads (the workspace's store's first state
// holds some). A table that does not load leaves them in English.
export function afterTexts<T>(load: () => Promise<T>): Promise<T> {
  return loadTexts(currentLocale())
    .catch(() => {})
    .then(load);
}

export function useLocale(): Locale {
  return useLocaleStore((state) => state.locale);
}

// Whole numbers as the interface's language writes them ("12,345").
export function useNumberFormat(): (value: number) => string {
  const locale = useLocale();
  return (value) => new Intl.NumberFormat(locale).format(value);
}
