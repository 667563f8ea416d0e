// The interface language: the stored preference and the locale it resolves to.

export type Locale = 'zh-CN' | 'en';
export type LanguagePreference = 'system' | Locale;

export const LANGUAGE_STORAGE_KEY = 'corvi.desktop.language.v1';

// The stored preference; anything else, nothing stored, or storage that cannot
// be read counts as following the system.
export function readLanguagePreference(): LanguagePreference {
  let stored: string | null = null;
  try {
    stored = window.localStorage.getItem(LANGUAGE_STORAGE_KEY);
  } catch {
    return 'system';
  }
  return stored === 'zh-CN' || stored === 'en' ? stored : 'system';
}

// The browser's first preferred language; "en" when it names none or when
// there is no browser.
export function systemLanguage(): string {
  if (typeof navigator === 'undefined') return 'en';
  return navigator.languages?.[0] || navigator.language || 'en';
}

// "zh" as a whole word at the start, in any letter case: zh, zh-CN, ZH-Hant;
// not zhx, and not zh_Hans (the underscore continues the word).
const CHINESE_TAG = /^zh\b/i;

export function resolveLocale(preference: LanguagePreference, language: string = systemLanguage()): Locale {
  if (preference !== 'system') return preference;
  return CHINESE_TAG.test(language) ? 'zh-CN' : 'en';
}
