// One tool the interface runs or answers, as one entry: how the agent sees it,
// what runs it, and what the host knows of it. The lists and the routing of
// the agent loop are read from these entries (tools/index.ts).
import type { JsonObject } from '../../conversation/values';
import type { ToolAnswer } from '../../conversation/toolResults';
import type { HarnessEvent } from '../harnessEvents';
import type { DispatchContext } from '../toolDispatch';
import type { ToolCall } from '../toolRegistry';
import type { TurnContext } from '../turnAnswers';

// One entry of a tool list, from these specs or from the runtime's tool list.
export interface ToolDefinition {
  name: string;
  description: string;
  displayName: string;
  inputSchema: JsonObject;
  category: string;
  affects?: string[];
  changesProject: boolean;
  summaryTemplate?: string;
  resident: boolean;
  brief: string;
  area: string;
  catalogOrder?: number;
}

export interface ToolSpec {
  name: string;
  // How the agent sees a tool the interface declares; these definitions head
  // every tool catalogue, in the order of the specs.
  definition?: Omit<ToolDefinition, 'name'>;
  // Who declares a tool without a definition here.
  declaredBy?: 'harness' | 'runtime';
  // The host's tool registry answers it too (a core or Corvi-Server tool).
  host?: boolean;
  // Runs a dispatched call here.
  run?: (call: ToolCall, context: DispatchContext) => Promise<ToolAnswer>;
  // For a tool the runtime declares: the calls that run here instead.
  runsHere?: (call: ToolCall) => boolean;
  // A question to the user: the dispatcher hands it on to the thread.
  asksUser?: boolean;
  // Answers a harness invocation (webview mode) itself, without the dispatcher.
  answer?: (context: TurnContext, event: HarnessEvent) => Promise<unknown>;
  // The key of its title in the tool-title tables, when not thread.toolTitle.<name>.
  titleKey?: string;
}

export const titleKeyOf = (spec: ToolSpec) => spec.titleKey ?? `thread.toolTitle.${spec.name}`;
