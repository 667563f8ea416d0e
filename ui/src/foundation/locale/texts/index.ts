// The text table. Each view group keeps its texts in a file of its own; the
// Chinese table is typed by the English one so no key exists in one language only.
import type { Locale } from '../preference';
import * as auth from './auth';
import * as common from './common';
import * as thread from './thread';

export const TEXTS: Record<Locale, Readonly<Record<string, string>>> = {
  en: { ...common.en, ...auth.en, ...thread.en },
  'zh-CN': { ...common.zhCN, ...auth.zhCN, ...thread.zhCN },
};
