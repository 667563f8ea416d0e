// The English texts of every group but those the sign-in screen shows (the
// page's first script has them, ./index.ts). The tests check that no key is
// in two groups, so the order does not matter.
import * as account from './account';
import * as agent from './agent';
import * as billing from './billing';
import * as cards from './cards';
import * as composer from './composer';
import * as conversation from './conversation';
import * as feedback from './feedback';
import * as onboarding from './onboarding';
import * as quickCorvi from './quickCorvi';
import * as reference from './reference';
import * as settings from './settings';
import * as sidebar from './sidebar';
import * as storyboard from './storyboard';
import * as subagents from './subagents';
import * as thread from './thread';
import * as toolTitles from './toolTitles';
import * as workspace from './workspace';

export const en: Readonly<Record<string, string>> = {
  ...thread.en,
  ...cards.en,
  ...conversation.en,
  ...toolTitles.en,
  ...workspace.en,
  ...sidebar.en,
  ...quickCorvi.en,
  ...agent.en,
  ...composer.en,
  ...reference.en,
  ...subagents.en,
  ...storyboard.en,
  ...billing.en,
  ...onboarding.en,
  ...feedback.en,
  ...settings.en,
  ...account.en,
};
