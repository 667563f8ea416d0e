// Where the conversation thread stands in the window. Until the thread's own
// views are mounted here, this draws the active conversation plainly: the
// messages, the reply as it streams, one row per tool and the turn's outcome.
// Rows are drawn in blocks memoised on their events, so a streamed delta
// redraws only the end of a long conversation.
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

const BLOCK = 200;
const toolId = (event: ConversationEvent) => String((event.call as { id?: unknown } | undefined)?.id ?? '');

// One block of rows: redrawn only when one of its events or their tools changed.
const Block = memo(
  function Block({ events, tools }: { events: readonly ConversationEvent[]; tools: readonly (ThreadToolRecord | undefined)[] }) {
    return events.map((event, index) =>
      event.type === 'conversation.message' || event.type === 'tool.started' ? <Row key={index} event={event} tool={tools[index]} /> : null,
    );
  },
  (before, after) =>
    before.events.length === after.events.length &&
    before.events.every((event, index) => event === after.events[index] && before.tools[index] === after.tools[index]),
);

export function ThreadSeam({ thread }: { thread: ThreadState }) {
  const tools = new Map(thread.tools.map((tool) => [tool.call.id, tool]));
  const blocks = [];
  for (let start = 0; start < thread.events.length; start += BLOCK) {
    const events = thread.events.slice(start, start + BLOCK);
    blocks.push(<Block key={start} events={events} tools={events.map((event) => (event.type === 'tool.started' ? tools.get(toolId(event)) : undefined))} />);
  }
  return (
    <ol data-testid="thread" className="flex flex-col gap-3">
      {blocks}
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
