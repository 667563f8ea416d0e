// The Chinese table. Each group file is imported here with "?zh-CN", which
// makes it a module apart from the one the English table imports: the build
// keeps only the Chinese half of each in this chunk, and only the English half
// in the page's first script. No key is in two groups (translate.test.ts), so
// the order the groups merge in does not matter.
const groups = import.meta.glob<Readonly<Record<string, string>>>(['./*.ts', '!./index.ts', '!./zh-CN.ts'], {
  eager: true,
  import: 'zhCN',
  query: '?zh-CN',
});

export const zhCN: Readonly<Record<string, string>> = Object.assign({}, ...Object.values(groups));
