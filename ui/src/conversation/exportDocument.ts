// A conversation as a Markdown document a person can read or attach to a
// support request: identities, messages, thinking, plans, tool calls with
// their JSON, questions, outcomes, and one section per subagent.
import { type Locale } from '../foundation/locale';
import type { ConversationEvent, ConversationRecord, SubagentRecord, SubagentStep } from './model';
import { STREAMING_MESSAGE_ID } from './model';
import { toolDisplayTitle } from './toolTitles';
import { asObject, isObject, stringList, text } from './values';

const MARKER = '…(truncated)';
const BRIEF_BYTES = 2048;

// At most 2048 bytes of UTF-8; a longer text keeps whole characters and ends
// with the marker.
export function cutBrief(value: string): string {
  const encoder = new TextEncoder();
  if (encoder.encode(value).length <= BRIEF_BYTES) return value;
  const budget = BRIEF_BYTES - encoder.encode(MARKER).length;
  let used = 0;
  let kept = '';
  for (const character of value) {
    used += encoder.encode(character).length;
    if (used > budget) break;
    kept += character;
  }
  return kept + MARKER;
}

// A fenced JSON block whose fence is longer than any backquote run inside.
function jsonBlock(value: unknown): string[] {
  const body = JSON.stringify(value ?? null, null, 2) ?? 'null';
  const longest = Math.max(0, ...(body.match(/`+/g) ?? []).map((run) => run.length));
  const fence = '`'.repeat(Math.max(3, longest + 1));
  return [`${fence}json`, body, fence, ''];
}

const subagentOf = (event: ConversationEvent) => asObject(event.subagent) as SubagentRecord | undefined;

export function conversationMarkdown(conversation: ConversationRecord, locale: Locale = 'en'): string {
  const lines: string[] = [];
  const push = (...more: string[]) => lines.push(...more);
  push(
    `# ${conversation.title}`,
    '',
    `- Session ID: ${conversation.id}`,
    `- Server Conversation ID: ${conversation.serverConversationId ?? 'local-only'}`,
    `- Server Response ID: ${conversation.serverResponseId ?? 'none'}`,
    `- Server Run ID: ${conversation.serverRunId ?? 'none'}`,
    `- Status: ${conversation.status}`,
    `- Created: ${conversation.createdAt}`,
    `- Updated: ${conversation.updatedAt}`,
    '',
    '---',
    '',
  );

  const subagents = new Map<string, SubagentRecord>();
  for (const event of conversation.events) {
    if (event.type === 'turn.notification' && Array.isArray(event.agents)) {
      for (const agent of event.agents as SubagentRecord[]) if (agent?.id) subagents.set(agent.id, agent);
    }
  }
  for (const event of conversation.events) {
    const agent = event.type.startsWith('subagent.') ? subagentOf(event) : undefined;
    if (agent?.id) subagents.set(agent.id, agent);
  }
  for (const agent of conversation.backgroundAgents ?? []) subagents.set(agent.id, agent);

  const toolCall = (call: Record<string, unknown>, level: string) => {
    const name = text(call.name) ?? '';
    push(`${level} Agent Tool Call`, '', `- Tool: ${toolDisplayTitle(name, locale)}`, `- Tool Name: ${name}`, `- Call ID: ${text(call.id) ?? ''}`, '');
    const target = call.target;
    if (target !== undefined && target !== null && target !== '') push(`Target: ${typeof target === 'string' ? target : JSON.stringify(target)}`, '');
    push('Call details:', ...jsonBlock(call));
  };
  const toolResult = (callId: string, result: Record<string, unknown>, level: string) => {
    push(`${level} Tool Result`, '', `- Call ID: ${callId}`, `- Summary: ${text(result.summary) ?? ''}`, '');
    const details = stringList(result.details);
    if (details.length > 0) push('Details:', ...details.map((detail) => `- ${detail}`), '');
    push('Result details:', ...jsonBlock(result));
  };
  const toolFailed = (callId: string, error: Record<string, unknown>, level: string) => {
    push(`${level} Tool Failed`, '', `- Call ID: ${callId}`, `- Title: ${text(error.title) ?? ''}`, `- Message: ${text(error.message) ?? ''}`, '');
    if (text(error.hint)) push(`Recovery: ${text(error.hint)}`, '');
    push('Error details:', ...jsonBlock(error));
  };

  const written = new Set<string>();
  const subagentSection = (agent: SubagentRecord) => {
    written.add(agent.id);
    const name = agent.displayName ?? agent.name ?? agent.id;
    const measured = agent.durationMs ?? Date.parse(agent.completedAt ?? conversation.updatedAt) - Date.parse(agent.startedAt);
    const duration = Number.isFinite(measured) ? Math.max(0, measured) : 0;
    push(
      `## Subagent ${name} (${agent.agentType})`,
      '',
      `- Status: ${agent.status}`,
      `- Duration: ${duration} ms`,
      '',
      'Task:',
      cutBrief(agent.brief ?? agent.task ?? ''),
      '',
    );
    for (const step of agent.steps ?? ([] as SubagentStep[])) {
      if (step.status === 'resumed') {
        push('### Resumed', '', step.arguments ?? '', '');
        continue;
      }
      toolCall({ id: step.id, name: step.toolName, displayName: step.toolName, arguments: step.arguments }, '###');
      if (step.error) toolFailed(step.id, { title: step.toolName, message: step.error, output: step.output }, '###');
      else if (step.output !== undefined) toolResult(step.id, { summary: '', output: step.output }, '###');
    }
    if (agent.summary) push('### Final report', '', agent.summary, '');
  };

  let streamId: string | undefined;
  let streamed = '';
  const writeStreamed = () => {
    if (streamed.trim()) push('## Agent', '', streamed.trim(), '');
    streamId = undefined;
    streamed = '';
  };

  for (const event of conversation.events) {
    if (event.type === 'conversation.message.delta') {
      const id = text(event.messageId) ?? STREAMING_MESSAGE_ID;
      if (streamId !== undefined && streamId !== id) writeStreamed();
      streamId = id;
      streamed += typeof event.delta === 'string' ? event.delta : '';
      continue;
    }
    if (event.type === 'conversation.message' && event.role === 'assistant' && streamId !== undefined && (text(event.messageId) ?? STREAMING_MESSAGE_ID) === streamId) {
      streamId = undefined;
      streamed = '';
    } else writeStreamed();
    switch (event.type) {
      case 'conversation.message': {
        push(`## ${event.role === 'user' ? 'User' : 'Agent'}`, '', (typeof event.text === 'string' && event.text.trim()) || '(empty message)', '');
        const attachments = Array.isArray(event.attachments) ? event.attachments.map(asObject) : [];
        if (attachments.length > 0) {
          push('Attachments:');
          for (const attachment of attachments) {
            const server = text(attachment?.serverAttachmentId);
            push(`- ${text(attachment?.name) ?? ''} (${text(attachment?.type) ?? 'file'}${server ? `, server: ${server}` : ''})`);
          }
          push('');
        }
        break;
      }
      case 'agent.thinking':
        push('## Agent Thinking', '', text(event.label) ?? '', '');
        break;
      case 'task.understanding': {
        push('## Agent Understanding', '', `Status: ${text(event.status) ?? ''}`, '', `### ${text(event.title) ?? ''}`, '');
        const items = Array.isArray(event.items) ? event.items.map(asObject) : [];
        push(...items.map((item) => `- ${text(item?.label) ?? ''}: ${String(item?.value ?? '')}`), '');
        break;
      }
      case 'plan.updated': {
        push('## Agent Plan', '', `### ${text(event.title) ?? ''}`, '');
        const steps = Array.isArray(event.steps) ? event.steps.map(asObject) : [];
        push(...steps.map((step) => `- [${text(step?.status) ?? ''}] ${text(step?.label) ?? ''}`), '');
        break;
      }
      case 'tool.started':
        if (isObject(event.call)) toolCall(event.call, '##');
        break;
      case 'tool.completed':
        toolResult(text(event.callId) ?? '', asObject(event.result) ?? {}, '##');
        break;
      case 'tool.failed':
        toolFailed(text(event.callId) ?? '', asObject(event.error) ?? {}, '##');
        break;
      case 'user_input.requested': {
        const request = asObject(event.request) ?? {};
        push('## Agent Requested User Input', '', `### ${text(request.title) ?? ''}`, '', ...stringList(request.questions).map((question) => `- ${question}`), '');
        break;
      }
      case 'task.completed': {
        const result = asObject(event.result) ?? {};
        push('## Agent Task Completed', '', `### ${text(result.title) ?? ''}`, '', text(result.summary) ?? '', '');
        const affected = Array.isArray(result.affectedItems) ? result.affectedItems.map(String) : [];
        if (affected.length > 0) push('Affected items:', ...affected.map((item) => `- ${item}`), '');
        const followUps = stringList(result.followUps);
        if (followUps.length > 0) push('Suggested next questions:', ...followUps.map((item) => `- ${item}`), '');
        break;
      }
      case 'task.failed': {
        const error = asObject(event.error) ?? {};
        push('## Agent Task Failed', '', `### ${text(error.title) ?? ''}`, '', text(error.message) ?? '', '');
        const details = stringList(error.details);
        if (details.length > 0) push('Details:', ...details.map((detail) => `- ${detail}`), '');
        break;
      }
      default: {
        const agent = event.type.startsWith('subagent.') ? subagentOf(event) : undefined;
        if (agent?.id && !written.has(agent.id)) subagentSection(subagents.get(agent.id) ?? agent);
      }
    }
  }
  writeStreamed();
  for (const agent of subagents.values()) if (!written.has(agent.id)) subagentSection(agent);
  return `${lines.join('\n').replace(/\n{4,}/g, '\n\n\n').trim()}\n`;
}
