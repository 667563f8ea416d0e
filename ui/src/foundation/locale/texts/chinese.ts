// The Chinese texts of every group but those the sign-in screen shows
// (./chineseStart.ts has them). Each group file is imported here with
// "?zh-CN", which makes it a module apart from the one the English tables
// import: the build keeps only the Chinese half of each in this chunk. The
// tests check that no key is in two groups, so the order does not matter.
import { zhCN as account } from './account?zh-CN';
import { zhCN as agent } from './agent?zh-CN';
import { zhCN as billing } from './billing?zh-CN';
import { zhCN as cards } from './cards?zh-CN';
import { zhCN as composer } from './composer?zh-CN';
import { zhCN as conversation } from './conversation?zh-CN';
import { zhCN as feedback } from './feedback?zh-CN';
import { zhCN as onboarding } from './onboarding?zh-CN';
import { zhCN as quickCorvi } from './quickCorvi?zh-CN';
import { zhCN as reference } from './reference?zh-CN';
import { zhCN as settings } from './settings?zh-CN';
import { zhCN as sidebar } from './sidebar?zh-CN';
import { zhCN as storyboard } from './storyboard?zh-CN';
import { zhCN as subagents } from './subagents?zh-CN';
import { zhCN as thread } from './thread?zh-CN';
import { zhCN as toolTitles } from './toolTitles?zh-CN';
import { zhCN as workspace } from './workspace?zh-CN';

export const zhCN: Readonly<Record<string, string>> = {
  ...thread,
  ...cards,
  ...conversation,
  ...toolTitles,
  ...workspace,
  ...sidebar,
  ...quickCorvi,
  ...agent,
  ...composer,
  ...reference,
  ...subagents,
  ...storyboard,
  ...billing,
  ...onboarding,
  ...feedback,
  ...settings,
  ...account,
};
