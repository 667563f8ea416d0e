// A layer's property tree for the property picker: read deeper and deeper
// until nothing is cut off, counted, searched, and turned into narrower
// references (a property, an expression, an effect) or back into the layer.
import { asObject, isObject, nowIso, text } from '../conversation/values';
import type { AeReference, PropertySegment } from '../stores/composerDraft';
import { propertyDisplayText, type PropertyWord } from '../stores/composer/referenceDisplay';
import { runtimeTool } from '../stores/composer/runtimeTools';

export const PROPERTY_TREE_DEADLINE_MS = 15_000;
export const FIRST_DEPTH = 2;
export const LAST_DEPTH = 8;
export const EFFECT_PARADE = 'ADBE Effect Parade';

export interface PropertyNode {
  name: string;
  matchName: string;
  index?: number;
  propertyType?: string;
  expression?: string;
  childrenTruncated?: boolean;
  children?: PropertyNode[];
}

export interface PropertyTree {
  roots: PropertyNode[];
  compId?: number;
  layerId?: number;
  capturedAt?: string;
}

function nodeOf(value: unknown): PropertyNode | undefined {
  if (!isObject(value)) return undefined;
  const name = typeof value.name === 'string' ? value.name : '';
  const matchName = typeof value.matchName === 'string' ? value.matchName : '';
  if (!name && !matchName) return undefined;
  const children = Array.isArray(value.children) ? value.children.map(nodeOf).filter((node): node is PropertyNode => node !== undefined) : undefined;
  const index = value.index ?? value.propertyIndex;
  return {
    name: name || matchName,
    matchName,
    ...(Number.isInteger(index) ? { index: index as number } : {}),
    ...(typeof value.propertyType === 'string' ? { propertyType: value.propertyType } : {}),
    ...(typeof value.expression === 'string' && value.expression ? { expression: value.expression } : {}),
    ...(value.childrenTruncated === true ? { childrenTruncated: true } : {}),
    ...(children ? { children } : {}),
  };
}

export function treeOf(data: Record<string, unknown>): PropertyTree {
  const roots = (Array.isArray(data.roots) ? data.roots : []).map(nodeOf).filter((node): node is PropertyNode => node !== undefined);
  const compId = data.compId ?? asObject(data.comp)?.id;
  const layerId = data.layerId ?? asObject(data.layer)?.id;
  return {
    roots,
    ...(Number.isInteger(compId) ? { compId: compId as number } : {}),
    ...(Number.isInteger(layerId) ? { layerId: layerId as number } : {}),
    capturedAt: text(data.capturedAt) ?? nowIso(),
  };
}

export const anyTruncated = (nodes: readonly PropertyNode[]): boolean =>
  nodes.some((node) => node.childrenTruncated === true || anyTruncated(node.children ?? []));

export const isGroup = (node: PropertyNode) => node.propertyType === 'group';

export function countNodes(nodes: readonly PropertyNode[]): { groups: number; properties: number } {
  let groups = 0;
  let properties = 0;
  const visit = (list: readonly PropertyNode[]) => {
    for (const node of list) {
      if (isGroup(node)) groups += 1;
      else properties += 1;
      visit(node.children ?? []);
    }
  };
  visit(nodes);
  return { groups, properties };
}

// Nodes whose name or match name contains the query, and the groups holding them.
export function filterTree(nodes: readonly PropertyNode[], query: string): PropertyNode[] {
  const wanted = query.trim().toLowerCase();
  if (!wanted) return [...nodes];
  const kept: PropertyNode[] = [];
  for (const node of nodes) {
    const children = filterTree(node.children ?? [], wanted);
    const matches = node.name.toLowerCase().includes(wanted) || node.matchName.toLowerCase().includes(wanted);
    if (matches || children.length > 0) kept.push({ ...node, children: matches && children.length === 0 ? node.children : children });
  }
  return kept;
}

const GROUP_ICONS: [string[], string][] = [
  [['transform'], 'open_with'],
  [['effect'], 'auto_fix_high'],
  [['mask'], 'filter_none'],
  [['text'], 'text_fields'],
  [['vector', 'content'], 'category'],
  [['style'], 'style'],
  [['audio'], 'volume_up'],
  [['camera'], 'videocam'],
];

export function groupIcon(node: PropertyNode): string {
  const words = `${node.name} ${node.matchName}`.toLowerCase();
  return GROUP_ICONS.find(([needles]) => needles.some((needle) => words.includes(needle)))?.[1] ?? 'folder';
}

// The request of one read at `maxDepth`.
export function treeRequest(reference: AeReference, maxDepth: number): Record<string, unknown> {
  return {
    compName: reference.compName,
    ...(reference.type === 'layer' && typeof reference.layerIndex === 'number' ? { layerIndex: reference.layerIndex } : {}),
    ...(reference.compId !== undefined ? { compId: reference.compId } : {}),
    ...(reference.layerId !== undefined ? { layerId: reference.layerId } : {}),
    scope: 'all',
    maxDepth,
    includeValues: false,
    includeExpressions: true,
    includeKeyframes: false,
  };
}

// Reads at depth 2, 3, … 8, each answer shown, until one cuts nothing off.
// Answers the failure text of a read that failed, if any.
export async function readPropertyTree(
  reference: AeReference,
  onTree: (tree: PropertyTree) => void,
  isCurrent: () => boolean,
  serverRoot?: string,
): Promise<string | undefined> {
  for (let depth = FIRST_DEPTH; depth <= LAST_DEPTH; depth += 1) {
    let tree: PropertyTree;
    try {
      const envelope = await runtimeTool('get_layer_property_tree', treeRequest(reference, depth), PROPERTY_TREE_DEADLINE_MS, serverRoot);
      if (!envelope.ok) return text(envelope.error?.message) ?? envelope.summary;
      tree = treeOf(asObject(envelope.data) ?? {});
    } catch (error) {
      return error instanceof Error ? error.message : String(error);
    }
    if (!isCurrent()) return undefined;
    onTree(tree);
    if (!anyTruncated(tree.roots)) return undefined;
  }
  return undefined;
}

// ---- narrower references ---------------------------------------------------------------

export type NodeKind = 'property' | 'expression' | 'effect';
const WORDS: Record<NodeKind, PropertyWord> = { property: 'Property', expression: 'Expression', effect: 'Effect' };

// The nodes from a root down to the chosen one.
export function narrowerReference(old: AeReference, path: readonly PropertyNode[], kind: NodeKind, tree: PropertyTree): AeReference {
  const node = path[path.length - 1]!;
  const layerName = old.layerName ?? old.label;
  const propertyPath = path.map((item) => item.name).join('/');
  const segments: PropertySegment[] = path.map((item) => ({ index: item.index ?? 0, matchName: item.matchName }));
  const compId = tree.compId ?? old.compId;
  const layerId = tree.layerId ?? old.layerId;
  const comp = compId !== undefined ? { id: compId } : { name: old.compName };
  const layer =
    layerId !== undefined ? { id: layerId } : typeof old.layerIndex === 'number' ? { index: old.layerIndex, name: layerName } : { name: layerName };
  const target =
    kind === 'effect'
      ? { comp, layer, effect: { index: node.index ?? 0, matchName: node.matchName } }
      : { comp, layer, property: { matchNamePath: path.map((item) => item.matchName) } };
  return {
    ...old,
    kind,
    ...(compId !== undefined ? { compId } : {}),
    ...(layerId !== undefined ? { layerId } : {}),
    capturedAt: tree.capturedAt ?? nowIso(),
    label: `${layerName} / ${node.name}`,
    propertyPath,
    propertyMatchName: node.matchName,
    propertySegments: segments,
    propertyMatchNamePath: path.map((item) => item.matchName),
    displayText: propertyDisplayText(old.compName, layerName, WORDS[kind], propertyPath),
    target,
  };
}

const NARROWED = /\/\[(?:Property|Expression|Effect)\]/;

// Back to the whole layer: the property fields gone, the display text cut.
export function wholeLayerReference(reference: AeReference): AeReference {
  const {
    propertyPath: _path,
    propertyMatchName: _matchName,
    propertySegments: _segments,
    propertyMatchNamePath: _matchNamePath,
    ...rest
  } = reference;
  const cut = NARROWED.exec(reference.displayText);
  const layerName = reference.layerName ?? reference.label;
  const target = asObject(reference.target);
  return {
    ...rest,
    kind: 'layer',
    label: layerName,
    displayText: cut ? reference.displayText.slice(0, cut.index) : reference.displayText,
    ...(target ? { target: { comp: target.comp, layer: target.layer } } : {}),
  };
}
