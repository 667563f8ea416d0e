// What a tool call is called in the thread: its title in the interface
// language, the count summary of repeated creations, and its kind.
import { type Locale, translate } from '../foundation/locale';
import { TEXTS } from '../foundation/locale/texts';
import { formatNumber } from './formats';
import type { ToolCall } from './model';
import { asObject } from './values';

const SERVER_PREFIX = /^mcp__corvi-(runtime|core)__/;
const AE_PREFIX = /^ae[_-]/i;
const PLUGIN_TOOL = /^mcp__plugin_([a-z][a-z0-9-]*)_.+?__(.+)$/;
const PLAIN_NAME = /^[A-Za-z0-9_-]*$/;

export const withoutServerPrefix = (name: string) => name.replace(SERVER_PREFIX, '');
export const withoutAePrefix = (name: string) => name.replace(AE_PREFIX, '');
// The name a tool's behaviour is keyed by: no server and no "ae" prefix.
export const bareToolName = (name: string) => withoutAePrefix(withoutServerPrefix(name));

// "ae_set_layer-switches" → "Set Layer Switches": for names no table knows.
export function humaniseToolName(name: string | undefined, fallback: string): string {
  return withoutAePrefix(name || fallback)
    .replace(/[_-]+/g, ' ')
    .replace(/(^|\s)(\S)/g, (_, space: string, first: string) => space + first.toUpperCase());
}

function tableTitle(locale: Locale, key: string): string | undefined {
  return TEXTS[locale][key];
}

export function toolDisplayTitle(name: string, locale: Locale): string {
  const plugin = PLUGIN_TOOL.exec(name);
  if (plugin) return `${plugin[1]} · ${(plugin[2] ?? '').replace(/_/g, ' ')}`;
  if (!PLAIN_NAME.test(name)) return translate(locale, 'thread.tool.generic');
  const r = withoutServerPrefix(name);
  const i = withoutAePrefix(r);
  const aeLocale: Locale = locale === 'zh-CN' ? 'zh-CN' : 'en';
  return (
    tableTitle(aeLocale, `thread.toolTitle.ae.${i}`) ??
    tableTitle(locale, `thread.toolTitle.${r}`) ??
    tableTitle(locale, `thread.toolTitle.${name}`) ??
    tableTitle(locale, `thread.toolTitle.${i}`) ??
    tableTitle('en', `thread.toolTitle.${name}`) ??
    tableTitle('en', `thread.toolTitle.${i}`) ??
    humaniseToolName(name, 'Tool')
  );
}

const COUNT_SUMMARIES: Readonly<Record<string, string>> = {
  create_text_layer: 'thread.tool.summary.textLayers',
  create_shape_layer: 'thread.tool.summary.shapeLayers',
  create_solid_layer: 'thread.tool.summary.solidLayers',
  create_null_layer: 'thread.tool.summary.nullLayers',
  create_composition: 'thread.tool.summary.compositions',
};

const nonEmptyList = (value: unknown): value is unknown[] => Array.isArray(value) && value.length > 0;

export function toolSummaryTitle(call: Pick<ToolCall, 'name' | 'arguments'>, locale: Locale): string {
  const n = bareToolName(call.name);
  const args = asObject(call.arguments) ?? {};
  const summary = (key: string, count: number) => translate(locale, key, { count: formatNumber(locale, count) });
  if (n === 'batch_ops') return toolDisplayTitle(n, locale);
  if (n === 'set_property' && nonEmptyList(args.keyframes)) {
    return summary('thread.tool.summary.keyframes', args.keyframes.length);
  }
  if (n === 'set_layer' && args.action === 'delete' && args.effects === undefined && args.masks === undefined) {
    return translate(locale, 'thread.tool.summary.deleteLayers');
  }
  if (n === 'add_texture_layers' && nonEmptyList(args.targets)) {
    return summary('thread.tool.summary.textureLayers', args.targets.length);
  }
  if (
    n === 'stagger_layers_or_keyframes' &&
    (args.mode === undefined || args.mode === 'layers') &&
    nonEmptyList(args.layers)
  ) {
    return summary('thread.tool.summary.staggerLayers', args.layers.length);
  }
  const counted = COUNT_SUMMARIES[n];
  return counted ? summary(counted, 1) : toolDisplayTitle(n, locale);
}

export type ToolKind = 'skill' | 'read' | 'write' | 'command' | 'other';

export function toolKind(name: string, args?: unknown): ToolKind {
  if (name === 'corvi_read_skill') return asObject(args)?.file !== undefined ? 'read' : 'skill';
  if (name === 'Skill') return 'skill';
  if (name === 'Read' || name === 'read_file' || name === 'corvi_read_skill_file') return 'read';
  if (name === 'Write' || name === 'Edit' || name === 'apply_patch') return 'write';
  if (name === 'Bash' || name === 'exec_command') return 'command';
  return 'other';
}
