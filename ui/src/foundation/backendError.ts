// The structured error that backend commands fail with. The native side sends
// it as JSON text; the interface turns it back into an error object so callers
// can branch on its code and status instead of on message wording.

export const BACKEND_ERROR_MARKER = 'corvi_backend_command_error_v1';

export interface BackendErrorFields {
  code: string;
  message: string;
  status: number | null;
  retryable: boolean;
  details?: Record<string, unknown>;
}

export class CorviBackendCommandError extends Error {
  readonly marker = BACKEND_ERROR_MARKER;
  readonly code: string;
  readonly status: number | null;
  readonly retryable: boolean;
  readonly details?: Record<string, unknown>;

  constructor(fields: BackendErrorFields) {
    super(fields.message);
    this.name = 'CorviBackendCommandError';
    this.code = fields.code;
    this.status = fields.status;
    this.retryable = fields.retryable;
    if (fields.details) this.details = fields.details;
  }
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value) && !(value instanceof Error);
}

function candidateOf(failure: unknown): unknown {
  if (isPlainObject(failure)) return failure;
  const text = failure instanceof Error ? failure.message : typeof failure === 'string' ? failure : undefined;
  if (text === undefined || !text.trim().startsWith('{')) return undefined;
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

const nonEmptyText = (value: unknown): value is string => typeof value === 'string' && value.length > 0;

// The structured error a failure carries, or undefined when it carries none.
export function toBackendCommandError(failure: unknown): CorviBackendCommandError | undefined {
  if (failure instanceof CorviBackendCommandError) return failure;
  const candidate = candidateOf(failure);
  if (!isPlainObject(candidate) || candidate.marker !== BACKEND_ERROR_MARKER) return undefined;
  const { code, message, status, retryable, details } = candidate;
  if (!nonEmptyText(code) || !nonEmptyText(message) || typeof retryable !== 'boolean') return undefined;
  const validStatus = status === null || (Number.isInteger(status) && (status as number) >= 100 && (status as number) <= 599);
  if (!validStatus) return undefined;
  return new CorviBackendCommandError({
    code,
    message,
    status: status as number | null,
    retryable,
    ...(isPlainObject(details) ? { details } : {}),
  });
}

export function isBackendCommandError(failure: unknown): failure is CorviBackendCommandError {
  return failure instanceof CorviBackendCommandError;
}

const TIMEOUT_CODES = new Set([
  'connect_timeout',
  'request_timeout',
  'response_timeout',
  'stream_idle_timeout',
  'stream_open_timeout',
]);

export function isBackendTimeout(failure: unknown): boolean {
  return isBackendCommandError(failure) && TIMEOUT_CODES.has(failure.code);
}

export function isBackendAuthFailure(failure: unknown): boolean {
  if (!isBackendCommandError(failure)) return false;
  const { code, status } = failure;
  return status === 401 || code === 'auth_required' || code === 'unauthorized' || /^corvi_session_/i.test(code);
}

export function isInsufficientCredits(failure: unknown): boolean {
  return isBackendCommandError(failure) && failure.code === 'insufficient_credits';
}

export function isRetryableBackendError(failure: unknown): boolean {
  return isBackendCommandError(failure) && failure.retryable;
}
