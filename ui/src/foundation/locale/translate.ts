import { useCallback } from 'react';
import type { Locale } from './preference';
import { currentLocale, useLocale } from './store';
import { TEXTS } from './texts';

export type TextValues = Readonly<Record<string, string | number>>;
export type Translate = (key: string, values?: TextValues) => string;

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

// For texts needed outside a view (error objects, notices); it does not
// follow later language changes by itself.
export function t(key: string, values?: TextValues): string {
  return translate(currentLocale(), key, values);
}

// For views: re-renders the view when the locale changes.
export function useTranslate(): Translate {
  const locale = useLocale();
  return useCallback((key, values) => translate(locale, key, values), [locale]);
}

// "just now", "12s ago", "3 min ago", "2 h ago".
export function relativeTime(locale: Locale, fromMs: number, toMs: number): string {
  const seconds = Math.max(0, Math.round((toMs - fromMs) / 1000));
  if (seconds < 5) return translate(locale, 'time.justNow');
  if (seconds < 60) return translate(locale, 'time.secondsAgo', { count: seconds });
  const minutes = Math.round(seconds / 60);
  if (minutes < 60) return translate(locale, 'time.minutesAgo', { count: minutes });
  return translate(locale, 'time.hoursAgo', { count: Math.round(minutes / 60) });
}
