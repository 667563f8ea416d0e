// What the quick window shows of its task.
import type { ThreadState } from '../conversation/model';
import { t } from '../foundation/locale';

const blankless = (text: string | undefined) => (text && text.trim() ? text.trim() : undefined);

export function resultText(state: ThreadState): string | undefined {
  const toolName = (call: { name: string; displayName?: string }) => call.displayName || call.name;
  const lastRunning = state.tools.findLast((tool) => tool.status === 'running');
  const lastDone = state.tools.findLast((tool) => tool.status === 'completed');
  return (
    blankless(state.streamingAssistantMessage?.text) ??
    blankless(state.messages.findLast((message) => message.role === 'assistant' && blankless(message.text))?.text) ??
    blankless(state.taskFailure?.message) ??
    blankless(state.taskResult?.summary) ??
    (lastRunning ? t('quickCorvi.runningTool', { name: toolName(lastRunning.call) }) : undefined) ??
    (lastDone ? (blankless(lastDone.result?.summary) ?? t('quickCorvi.completedTool', { name: toolName(lastDone.call) })) : undefined) ??
    blankless(state.thinkingLabel)
  );
}
