export const en = {
  'thread.renderError': 'This thread could not be displayed.',
  'thread.reload': 'Reload thread',
};

export const zhCN: Record<keyof typeof en, string> = {
  'thread.renderError': '无法显示此对话。',
  'thread.reload': '重新加载对话',
};
