// The text table. Each view group keeps its texts in a file of its own, both
// languages side by side; the Chinese half is typed by the English one so no
// key exists in one language only. English is what a missing text falls back
// to. The page's first script holds only the English texts of the groups the
// sign-in screen shows (common and auth); the rest of English (./english.ts)
// and Chinese, in two parts (./chineseStart.ts, the same groups as the first
// script, and ./chinese.ts), load apart from it:
// - `loadStartTexts` before the first render: what the sign-in screen shows;
// - `loadTexts` before any chunk that shows or keeps other texts loads (the
//   workspace, the quick view, the dialogs all come after it, app/deferred),
//   and before a change of language applies.
import type { Locale } from '../preference';
import * as auth from './auth';
import * as common from './common';

type Table = Readonly<Record<string, string>>;

// Filled in place as their parts load.
const english: Record<string, string> = { ...common.en, ...auth.en };
const chinese: Record<string, string> = {};

export const TEXTS: Record<Locale, Table> = { en: english, 'zh-CN': chinese };

// A part of a table, loaded once; a load that failed is tried again by the
// next call.
function part(into: Record<string, string>, importTable: () => Promise<Table>) {
  let pending: Promise<void> | undefined;
  const state = {
    loaded: false,
    load(): Promise<void> {
      if (state.loaded) return Promise.resolve();
      pending ??= importTable().then(
        (table) => {
          Object.assign(into, table);
          state.loaded = true;
        },
        (error: unknown) => {
          pending = undefined;
          throw error;
        },
      );
      return pending;
    },
  };
  return state;
}

const englishRest = part(english, async () => (await import('./english')).en);
const chineseStart = part(chinese, async () => (await import('./chineseStart')).zhCN);
const chineseRest = part(chinese, async () => (await import('./chinese')).zhCN);

const START = { en: [], 'zh-CN': [chineseStart] };
const WHOLE = { en: [englishRest], 'zh-CN': [chineseStart, chineseRest] };

const loadAll = (parts: ReturnType<typeof part>[]) => Promise.all(parts.map((each) => each.load())).then(() => {});

// Whether the whole table of `locale` is in.
export function textsLoaded(locale: Locale): boolean {
  return WHOLE[locale].every((each) => each.loaded);
}

// Loads the whole table of `locale`.
export function loadTexts(locale: Locale): Promise<void> {
  return loadAll(WHOLE[locale]);
}

// Loads the texts of `locale` the sign-in screen shows.
export function loadStartTexts(locale: Locale): Promise<void> {
  return loadAll(START[locale]);
}
