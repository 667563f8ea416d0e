// Renderer error reports and diagnostics, sent as single lines to the native
// side, which prints them on standard error. A report carries a classification
// of the failure and where it happened (line and column, component names),
// never the message text, file names or stack frames.
import { callCommand } from '../foundation/commands';

export type RendererErrorSource = 'window' | 'unhandledrejection' | 'thread';

export interface RendererErrorReport {
  source: RendererErrorSource;
  name: string;
  kind: string;
  reactErrorCode?: number;
  locations: string[];
  components: string[];
}

export const RENDERER_ERROR_PREFIX = 'CORVI_RENDERER_ERROR ';
export const RENDERER_DIAG_PREFIX = 'CORVI_RENDERER_DIAG ';

const REPORTED_NAMES = new Set([
  'Error',
  'TypeError',
  'RangeError',
  'ReferenceError',
  'SyntaxError',
  'URIError',
  'AggregateError',
]);

// First match wins; letter case is ignored.
const KINDS: ReadonlyArray<readonly [string, RegExp]> = [
  ['hook-order', /rendered more hooks|rendered fewer hooks|change in the order of hooks/i],
  ['missing-property', /cannot (?:read|set) propert/i],
  ['not-callable', /is not a function/i],
  ['invalid-react-child', /objects are not valid as a react child/i],
  ['recursion', /maximum call stack|maximum update depth/i],
];

// React's production builds replace messages by a numbered reference; of a
// longer run of digits only the first four count.
const REACT_ERROR_CODE = /Minified React error #(\d{1,4})/;
const LOCATION = /:(\d{1,8}):(\d{1,8})(?=\)|\s|$)/g;
const COMPONENT = /\bat ([A-Za-z_$][\w$]{0,39})(?=\s|$)/g;
const MAX_ITEMS = 4;

function isErrorObject(value: unknown): value is Error {
  return value instanceof Error || Object.prototype.toString.call(value) === '[object Error]';
}

function firstMatches(text: string, pattern: RegExp, pick: (match: RegExpExecArray) => string): string[] {
  const found: string[] = [];
  pattern.lastIndex = 0;
  for (let match = pattern.exec(text); match && found.length < MAX_ITEMS; match = pattern.exec(text)) {
    found.push(pick(match));
  }
  return found;
}

export function describeRendererError(
  source: RendererErrorSource,
  failure: unknown,
  componentStack?: string | null,
): RendererErrorReport {
  const error = isErrorObject(failure) ? failure : undefined;
  const message = error ? String(error.message ?? '') : typeof failure === 'string' ? failure : '';
  const code = REACT_ERROR_CODE.exec(message)?.[1];
  // Built key by key: the line keeps this order, with the optional code
  // between the kind and the locations.
  return {
    source,
    name: error && REPORTED_NAMES.has(error.name) ? error.name : 'UnknownError',
    kind: KINDS.find(([, pattern]) => pattern.test(message))?.[0] ?? 'exception',
    ...(code ? { reactErrorCode: Number(code) } : {}),
    locations:
      error && typeof error.stack === 'string' ? firstMatches(error.stack, LOCATION, (m) => `${m[1]}:${m[2]}`) : [],
    components: typeof componentStack === 'string' ? firstMatches(componentStack, COMPONENT, (m) => m[1] ?? '') : [],
  };
}

export function rendererErrorLine(
  source: RendererErrorSource,
  failure: unknown,
  componentStack?: string | null,
): string {
  return RENDERER_ERROR_PREFIX + JSON.stringify(describeRendererError(source, failure, componentStack));
}

// Fire and forget: a line that cannot be delivered (no desktop host, a
// refusal) is dropped, and reporting never throws into the page.
function sendLine(line: () => string): void {
  try {
    callCommand('renderer_log_error', { line: line() }).catch(() => {});
  } catch {
    // dropped
  }
}

export function reportRendererError(
  source: RendererErrorSource,
  failure: unknown,
  componentStack?: string | null,
): void {
  sendLine(() => rendererErrorLine(source, failure, componentStack));
}

export function sendRendererDiagnostic(text: string): void {
  sendLine(() => RENDERER_DIAG_PREFIX + text);
}
