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
  host.handle('harness_warmup', () => null);
  host.handle('harness_start_session', () => {
    if (options.ready !== false) {
      queueMicrotask(() => script.emit('session.ready', { toolExecution: options.toolExecution ?? 'host', sdkSessionId: `sdk-${options.sessionId}` }));
    }
    return null;
  });
  host.handle('harness_send_turn', (args) => {
    const turn = { runId: String(args.runId), prompt: String(args.prompt) };
    queueMicrotask(() => options.onTurn?.(turn, script));
    return null;
  });
  host.handle('harness_tool_result', (args) => {
    results.set(String(args.requestId), args.output);
    return null;
  });
  return script;
}
