// The text table. Each view group keeps its texts in a file of its own, both
// languages side by side; the Chinese half is typed by the English one so no
// key exists in one language only. The English table comes with the page's
// first script (it is also what a missing text falls back to); the Chinese
// one loads apart from it (./zh-CN.ts), when the interface first needs it.
import type { Locale } from '../preference';
import * as account from './account';
import * as agent from './agent';
import * as auth from './auth';
import * as billing from './billing';
import * as cards from './cards';
import * as common from './common';
import * as composer from './composer';
import * as conversation from './conversation';
import * as feedback from './feedback';
import * as onboarding from './onboarding';
import * as reference from './reference';
import * as settings from './settings';
import * as storyboard from './storyboard';
import * as quickCorvi from './quickCorvi';
import * as sidebar from './sidebar';
import * as subagents from './subagents';
import * as thread from './thread';
import * as toolTitles from './toolTitles';
import * as workspace from './workspace';

const english: Readonly<Record<string, string>> = {
  ...common.en,
  ...auth.en,
  ...thread.en,
  ...cards.en,
  ...conversation.en,
  ...toolTitles.en,
  ...workspace.en,
  ...sidebar.en,
  ...quickCorvi.en,
  ...agent.en,
  // The composer's groups.
  ...composer.en,
  ...reference.en,
  ...subagents.en,
  ...storyboard.en,
  // Credits, first run and feedback.
  ...billing.en,
  ...onboarding.en,
  ...feedback.en,
  ...settings.en,
  ...account.en,
};

// Filled in place when the Chinese table has loaded.
const chinese: Record<string, string> = {};
let chineseLoad: Promise<void> | undefined;
let chineseLoaded = false;

export const TEXTS: Record<Locale, Readonly<Record<string, string>>> = { en: english, 'zh-CN': chinese };

export function textsLoaded(locale: Locale): boolean {
  return locale === 'en' || chineseLoaded;
}

// Loads the table of `locale` once; a load that failed is tried again by the
// next call.
export function loadTexts(locale: Locale): Promise<void> {
  if (textsLoaded(locale)) return Promise.resolve();
  chineseLoad ??= import('./zh-CN').then(
    ({ zhCN }) => {
      Object.assign(chinese, zhCN);
      chineseLoaded = true;
    },
    (error: unknown) => {
      chineseLoad = undefined;
      throw error;
    },
  );
  return chineseLoad;
}
