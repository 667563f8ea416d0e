// The tool registry a harness session starts with, built from tool
// definitions (the interface's own first, then the runtime's), and the tool
// call carried by a `tool_call.created` event.
import { normaliseResponseEvent } from '../conversation/responseEvents';
import { asObject, finite, isObject, type JsonObject, text } from '../conversation/values';
import type { ToolDefinition } from './tools';

export interface Declaration {
  type: 'function';
  name: string;
  description: string;
  parameters: JsonObject;
  strict: false;
}

export interface LocalTool {
  id: string;
  name: string;
  description: string;
  category?: string;
  displayName?: string;
  affects?: string[];
  changesProject?: boolean;
  summaryTemplate?: string;
  resident?: boolean;
  brief?: string;
  area?: string;
  catalogOrder?: number;
}

export interface ToolRegistry {
  mode: 'vexaron';
  allowedToolIds: string[];
  allToolIds: string[];
  tools: Declaration[];
  definitions: Declaration[];
  localTools: LocalTool[];
}

export type AnyDefinition = Partial<ToolDefinition> & { name?: unknown };

function normaliseSchema(schema: unknown): JsonObject {
  const raw = asObject(schema);
  if (!raw || raw.type !== 'object') return { type: 'object', properties: {}, additionalProperties: false };
  return { ...raw, properties: raw.properties ?? {}, additionalProperties: raw.additionalProperties === true };
}

const isDeprecated = (definition: AnyDefinition) =>
  typeof definition.description === 'string' && definition.description.trimStart().startsWith('[deprecated');

function declare(definition: AnyDefinition, name: string): Declaration {
  return {
    type: 'function',
    name,
    description: text(definition.description) ?? text(definition.displayName) ?? name,
    parameters: normaliseSchema(definition.inputSchema),
    strict: false,
  };
}

export function buildToolRegistry(definitions: readonly AnyDefinition[]): ToolRegistry {
  const named = definitions
    .map((definition) => ({ definition, name: text(definition.name) }))
    .filter((entry): entry is { definition: AnyDefinition; name: string } => !!entry.name);
  const declarations = named.filter(({ definition }) => !isDeprecated(definition)).map((e) => declare(e.definition, e.name));
  const ids = named.map((entry) => entry.name);
  return {
    mode: 'vexaron',
    allowedToolIds: ids,
    allToolIds: [...ids],
    tools: declarations,
    definitions: declarations,
    localTools: named.map(({ definition, name }) => ({
      id: name,
      name,
      description: declare(definition, name).description,
      category: definition.category,
      displayName: definition.displayName,
      affects: definition.affects,
      changesProject: definition.changesProject,
      summaryTemplate: definition.summaryTemplate,
      resident: definition.resident,
      brief: definition.brief,
      area: definition.area,
      catalogOrder: definition.catalogOrder,
    })),
  };
}

// The `tools` key of a session's configuration.
export function sessionToolList(registry: ToolRegistry): JsonObject[] {
  return registry.tools.map((declaration) => {
    const local = registry.localTools.find((tool) => tool.name === declaration.name);
    return {
      name: String(declaration.name),
      description: declaration.description ?? '',
      inputSchema: declaration.parameters,
      ...local,
    };
  });
}

export const registryEntry = (registry: ToolRegistry | undefined, name: string) =>
  registry?.localTools.find((tool) => tool.name === name);

export interface ToolCall {
  id: string;
  name: string;
  arguments: JsonObject;
  rawPayload: JsonObject;
}

function argumentsOf(value: unknown): JsonObject {
  if (typeof value === 'string') {
    try {
      const parsed: unknown = JSON.parse(value);
      return isObject(parsed) ? parsed : {};
    } catch {
      return {};
    }
  }
  return isObject(value) ? value : {};
}

export function toolCallFromEvent(raw: unknown): ToolCall | undefined {
  const event = normaliseResponseEvent(raw);
  if (event.type !== 'tool_call.created') return undefined;
  const payload = event.payload;
  const tool = asObject(payload.tool);
  const fn = asObject(payload.function) ?? asObject(tool?.function);
  const sequence = finite(event.sequence);
  const id =
    text(payload.toolCallId) ??
    text(payload.id) ??
    text(tool?.id) ??
    event.id ??
    (sequence !== undefined ? `tool-${sequence}` : undefined);
  const rawName = text(payload.toolName) ?? text(payload.name) ?? text(tool?.name) ?? text(fn?.name);
  if (!id || !rawName) return undefined;
  const args = [payload.arguments, payload.args, payload.input, tool?.arguments, fn?.arguments].find(
    (value) => value !== undefined,
  );
  return { id, name: rawName.replace(/-/g, '_').toLowerCase(), arguments: argumentsOf(args), rawPayload: payload };
}
