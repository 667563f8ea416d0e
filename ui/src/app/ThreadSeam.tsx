// Where the conversation thread stands in the window. Until the thread's own
// views are mounted here, this draws the active conversation plainly: the
// messages, the reply as it streams, one row per tool and the turn's outcome.
import type { ThreadState } from '../conversation/model';

export function ThreadSeam({ thread }: { thread: ThreadState }) {
  const tools = new Map(thread.tools.map((tool) => [tool.call.id, tool]));
  return (
    <ol data-testid="thread" className="flex flex-col gap-3">
      {thread.events.map((event, index) => {
        if (event.type === 'conversation.message') {
          return (
            <li key={index} data-testid="thread-message" data-role={String(event.role)} className="whitespace-pre-wrap text-body-md text-on-surface">
              {String(event.text ?? '')}
            </li>
          );
        }
        if (event.type === 'tool.started') {
          const id = String((event.call as { id?: unknown } | undefined)?.id ?? '');
          const tool = tools.get(id);
          if (!tool) return null;
          return (
            <li key={index} data-testid="tool-row" data-status={tool.status} className="text-body-sm text-on-surface-variant">
              {tool.call.name}
              {tool.result?.summary ? `: ${tool.result.summary}` : ''}
            </li>
          );
        }
        return null;
      })}
      {thread.streamingAssistantMessage && (
        <li data-testid="thread-streaming" className="whitespace-pre-wrap text-body-md text-on-surface">
          {thread.streamingAssistantMessage.text}
        </li>
      )}
      {(thread.taskResult || thread.taskFailure) && (
        <li data-testid="turn-footer" data-outcome={thread.taskFailure ? 'failed' : 'completed'} className="text-body-sm text-on-surface-variant">
          {thread.taskFailure ? thread.taskFailure.title : thread.taskResult?.summary || thread.taskResult?.title}
        </li>
      )}
    </ol>
  );
}
