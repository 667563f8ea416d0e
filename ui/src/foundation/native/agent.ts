// Agent commands: the tools the agent runs through the host, its craft
// candidates and the logs a report carries.
import { callCommand } from '../commands';
import type { BackendCommandConfig } from '../connection';
import { whenHost } from './host';

type Request = Record<string, unknown>;

// The reference resolver is a tool to the agent but a command of its own here.
export const executeAgentTool = (request: Request & { toolName?: string }) =>
  whenHost(() =>
    request.toolName === 'corvi_reference_resolve'
      ? callCommand('ae_reference_resolve', { request })
      : callCommand('execute_mcp_agent_tool', { request }),
  );
export const executeCorviCoreTool = (request: Request) => whenHost(() => callCommand('execute_corvi_core_tool', { request }));
export const executeCraftTool = (event: unknown, context: unknown) =>
  whenHost(() => callCommand('execute_craft_tool', { event, context }));
export const craftCandidateCount = (accountId: string) =>
  whenHost(() => callCommand('craft_candidate_count', { accountId }));

// Hands the account's craft candidates to the server; the answer carries nothing.
export const syncCraftCandidates = (accountId: string, config: BackendCommandConfig) =>
  whenHost(() => callCommand('sync_craft_candidates', { accountId, config }));

export const exportSystemLogs = (request: Request) => whenHost(() => callCommand('export_system_logs', { request }));
