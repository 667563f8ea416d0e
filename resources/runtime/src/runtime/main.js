// The stand-in Corvi Runtime: an MCP server on standard streams that answers
// the After Effects tools from a project held in memory, so the desktop runs
// end to end on a machine without After Effects; while it runs, its simulated
// After Effects counts as running (presence.js). Every tool answers with the
// tool-result envelope, in structuredContent and as the JSON text of its
// first content item.

import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { CallToolRequestSchema, ErrorCode, ListToolsRequestSchema, McpError } from '@modelcontextprotocol/sdk/types.js';
import { announceAfterEffects } from './presence.js';
import { Project, ToolFailure } from './project.js';
import { InvalidArguments, standInCase, TOOLS } from './tools.js';

const project = new Project();
const byName = new Map(TOOLS.map((tool) => [tool.name, tool]));

function answer(envelope) {
  return { structuredContent: envelope, content: [{ type: 'text', text: JSON.stringify(envelope) }] };
}

function call(name, args) {
  const tool = byName.get(name);
  if (!tool) throw new McpError(ErrorCode.InvalidParams, `Unknown tool: ${name}`);
  try {
    const { summary, data } = tool.run(args ?? {}, project);
    return answer({ ok: true, toolName: name, summary, data });
  } catch (error) {
    if (error instanceof InvalidArguments) throw new McpError(ErrorCode.InvalidParams, `${name}: ${error.message}`);
    if (!(error instanceof ToolFailure)) throw error;
    const { code, message, hint, classification } = error;
    return answer({ ok: false, toolName: name, summary: message, error: { code, message, hint, classification } });
  }
}

const server = new Server({ name: 'corvi-runtime-stand-in', version: '0.10.0' }, { capabilities: { tools: {} } });
server.setRequestHandler(ListToolsRequestSchema, async () => ({
  tools: TOOLS.map(({ name, description, inputSchema, _meta }) => ({ name, description, inputSchema, _meta })),
}));
server.setRequestHandler(CallToolRequestSchema, async (request) => call(request.params.name, request.params.arguments));

// The desktop closes our input to stop us.
process.stdin.on('end', () => process.exit(0));
await server.connect(new StdioServerTransport());
await announceAfterEffects(standInCase);
process.stderr.write('stand-in Corvi Runtime ready: a simulated After Effects project, no After Effects\n');
