// Where the conversation thread stands in the window. Until the thread's own
// views are mounted here, this draws the active conversation plainly: the
// messages, the reply as it streams, one row per tool and the turn's outcome.
// Rows are memoised on their event, so a streamed delta redraws only the end.
import { memo } from 'react';
import type { ConversationEvent, ThreadState, ThreadToolRecord } from '../conversation/model';

const Row = memo(function Row({ event, tool }: { event: ConversationEvent; tool?: ThreadToolRecord }) {
  if (event.type === 'conversation.message') {
    return (
      <li data-testid="thread-message" data-role={String(event.role)} className="whitespace-pre-wrap text-body-md text-on-surface">
        {String(event.text ?? '')}
      </li>
    );
  }
  if (!tool) return null;
  return (
    <li data-testid="tool-row" data-status={tool.status} className="text-body-sm text-on-surface-variant">
      {tool.call.name}
      {tool.result?.summary ? `: ${tool.result.summary}` : ''}
    </li>
  );
});

export function ThreadSeam({ thread }: { thread: ThreadState }) {
  const tools = new Map(thread.tools.map((tool) => [tool.call.id, tool]));
  return (
    <ol data-testid="thread" className="flex flex-col gap-3">
      {thread.events.map((event, index) =>
        event.type === 'conversation.message' || event.type === 'tool.started' ? (
          <Row key={index} event={event} tool={event.type === 'tool.started' ? tools.get(String((event.call as { id?: unknown } | undefined)?.id ?? '')) : undefined} />
        ) : null,
      )}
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
