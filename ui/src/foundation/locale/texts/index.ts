// The text table. Each view group keeps its texts in a file of its own; the
// Chinese table is typed by the English one so no key exists in one language only.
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

export const TEXTS: Record<Locale, Readonly<Record<string, string>>> = {
  en: {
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
  },
  'zh-CN': {
    ...common.zhCN,
    ...auth.zhCN,
    ...thread.zhCN,
    ...cards.zhCN,
    ...conversation.zhCN,
    ...toolTitles.zhCN,
    ...workspace.zhCN,
    ...sidebar.zhCN,
    ...quickCorvi.zhCN,
    ...agent.zhCN,
    // The composer's groups.
    ...composer.zhCN,
    ...reference.zhCN,
    ...subagents.zhCN,
    ...storyboard.zhCN,
    // Credits, first run and feedback.
    ...billing.zhCN,
    ...onboarding.zhCN,
    ...feedback.zhCN,
    ...settings.zhCN,
    ...account.zhCN,
  },
};
