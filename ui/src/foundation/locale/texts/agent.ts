// Texts of the agent loop: the turn driver's refusals and turn-end notes.
export const en = {
  'errors.desktop.liveRun':
    'Running real AE tasks requires the Corvi desktop app. Browser preview and demo routes cannot run them.',
  'errors.legacyPending':
    'A run saved by an older Corvi version cannot be resumed. Start a new run so Corvi can execute and verify it again.',
  'thread.turn.maxTurns': 'Stopped after reaching the turn limit.',
  'thread.turn.maxBudget': 'Stopped after reaching the budget limit.',
};

export const zhCN: Record<keyof typeof en, string> = {
  'errors.desktop.liveRun': '运行真实的 AE 任务需要 Corvi 桌面应用。浏览器预览和演示页面无法运行它们。',
  'errors.legacyPending': '这是旧版 Corvi 保存的运行，无法继续。请开始新的运行，让 Corvi 重新执行并核对。',
  'thread.turn.maxTurns': '已达到轮次上限，任务已停止。',
  'thread.turn.maxBudget': '已达到预算上限，任务已停止。',
};
