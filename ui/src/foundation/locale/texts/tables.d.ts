// A text group imported for its Chinese half alone (./zh-CN.ts).
declare module '*?zh-CN' {
  export const zhCN: Readonly<Record<string, string>>;
}
