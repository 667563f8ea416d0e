// A scripted harness sidecar for the fake host: it answers the session and
// turn commands and emits "corvi-harness-event" the way the native side
// does, with one sequence count per session and generation.
import type { FakeHost } from './fakeHost';

export interface ScriptedEvent {
  sessionId: string;
  runId?: string;
  generation: number;
  sequence: number;
  type: string;
  payload: Record<string, unknown>;
}

export interface HarnessScriptOptions {
  sessionId: string;
  generation?: number;
  toolExecution?: 'host' | 'webview';
  // Sends "session.ready" when the session starts (default true).
  ready?: boolean;
  // What the sidecar does with a sent turn.
  onTurn?: (turn: { runId: string; prompt: string }, script: HarnessScript) => void;
}

export interface HarnessScript {
  generation: number;
  // The next event of the session, not yet delivered.
  next(type: string, payload?: Record<string, unknown>, runId?: string): ScriptedEvent;
  deliver(event: ScriptedEvent): void;
  emit(type: string, payload?: Record<string, unknown>, runId?: string): ScriptedEvent;
  // Answers sent back for tool requests, by request id.
  results: Map<string, unknown>;
}

// Every scripted session of a host, so several conversations can run side by side.
const scripted = new WeakMap<FakeHost, Map<string, { script: HarnessScript; options: HarnessScriptOptions }>>();
function scriptsOf(host: FakeHost) {
  let sessions = scripted.get(host);
  if (!sessions) {
    sessions = new Map();
    scripted.set(host, sessions);
  }
  return sessions;
}

export function scriptHarness(host: FakeHost, options: HarnessScriptOptions): HarnessScript {
  let sequence = 0;
  const results = new Map<string, unknown>();
  const script: HarnessScript = {
    generation: options.generation ?? 1,
    next: (type, payload = {}, runId) => {
      sequence += 1;
      return { sessionId: options.sessionId, generation: script.generation, sequence, type, payload, ...(runId ? { runId } : {}) };
    },
    deliver: (event) => host.deliver('corvi-harness-event', event),
    emit: (type, payload, runId) => {
      const event = script.next(type, payload, runId);
      script.deliver(event);
      return event;
    },
    results,
  };
  const sessions = scriptsOf(host);
  sessions.set(options.sessionId, { script, options });
  const of = (args: Record<string, unknown>) => {
    const config = args.config as Record<string, unknown> | undefined;
    return sessions.get(String(config?.sessionId ?? args.sessionId)) ?? sessions.get(options.sessionId)!;
  };
  host.handle('harness_warmup', () => null);
  host.handle('harness_start_session', (args) => {
    const target = of(args);
    if (target.options.ready !== false) {
      queueMicrotask(() =>
        target.script.emit('session.ready', {
          toolExecution: target.options.toolExecution ?? 'host',
          sdkSessionId: `sdk-${target.options.sessionId}`,
        }),
      );
    }
    return null;
  });
  host.handle('harness_send_turn', (args) => {
    const target = of(args);
    const turn = { runId: String(args.runId), prompt: String(args.prompt) };
    queueMicrotask(() => target.options.onTurn?.(turn, target.script));
    return null;
  });
  host.handle('harness_tool_result', (args) => {
    of(args).script.results.set(String(args.requestId), args.output);
    return null;
  });
  return script;
}
