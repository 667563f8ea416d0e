// The errors of the Dock tools: each carries a code, a message the user
// reads (Chinese), details for the agent and an optional hint.
import type { JsonObject } from '../conversation/values';

export class DockToolError extends Error {
  readonly code: string;
  readonly details?: JsonObject;
  readonly hint?: string;

  constructor(code: string, message: string, details?: JsonObject, hint?: string) {
    super(message);
    this.name = 'DockToolError';
    this.code = code;
    if (details) this.details = details;
    if (hint) this.hint = hint;
  }
}

function fieldMessage(field: string): string {
  if (field.startsWith('icon')) return '请调整按钮图标。';
  if (field === 'query' || field === 'limit') return '请调整查询内容。';
  if (field === 'name') return '请调整按钮名称。';
  return '请调整按钮内容。';
}

// A refused argument: the rule's hint travels inside the details.
export function argumentError(field: string, rule: string, hint: string, candidates?: unknown[]): DockToolError {
  return new DockToolError('INVALID_ARGUMENT', fieldMessage(field), {
    field,
    rule,
    hint,
    ...(candidates ? { candidates } : {}),
  });
}
