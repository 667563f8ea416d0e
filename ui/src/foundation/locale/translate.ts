import { useMemo } from 'react';
import { type Locale, readLanguagePreference, resolveLocale } from './preference';
import { TEXTS } from './texts';

export type TextValues = Readonly<Record<string, string | number>>;

const PLACEHOLDER = /\{(\w+)\}/g;

// The text of `key` in `locale`, else in English, else the key itself; with
// `values`, each `{name}` that has a value is replaced and the others stay.
export function translate(locale: Locale, key: string, values?: TextValues): string {
  const text = TEXTS[locale][key] ?? TEXTS.en[key] ?? key;
  if (!values) return text;
  return text.replace(PLACEHOLDER, (whole, name: string) =>
    Object.hasOwn(values, name) ? String(values[name]) : whole,
  );
}

// The locale the interface shows now, from the stored preference and the
// system language.
export function currentLocale(): Locale {
  return resolveLocale(readLanguagePreference());
}

export function t(key: string, values?: TextValues): string {
  return translate(currentLocale(), key, values);
}

export function useTranslate(): (key: string, values?: TextValues) => string {
  const locale = currentLocale();
  return useMemo(() => (key, values) => translate(locale, key, values), [locale]);
}
