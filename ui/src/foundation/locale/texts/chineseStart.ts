// The Chinese texts of the groups the sign-in screen shows (./index.ts),
// loaded before a Chinese page's first render; the rest are in ./chinese.ts.
// Each group is imported with "?zh-CN", which makes it a module apart from
// the one the English table imports: the build keeps only the Chinese half of
// each in this chunk.
import { zhCN as auth } from './auth?zh-CN';
import { zhCN as common } from './common?zh-CN';

export const zhCN: Readonly<Record<string, string>> = { ...common, ...auth };
