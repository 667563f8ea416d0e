// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { createFakeHost } from '../fake-bridge/fakeHost';
import { APP_COMMANDS, removeFakeBridge } from '../test/fakeBridge';
import { countNodes, filterTree, type PropertyTree, readPropertyTree, wholeLayerReference, narrowerReference } from './propertyTree';
import { layerReference } from '../stores/composer/referenceDisplay';

afterEach(removeFakeBridge);

const layer = layerReference({ id: 3, name: 'Main' }, { index: 2, name: 'Title' });
const group = (name: string, matchName: string, children: unknown[], truncated = false) => ({ name, matchName, index: 1, propertyType: 'group', children, ...(truncated ? { childrenTruncated: true } : {}) });
const leaf = (name: string, matchName: string, index = 1) => ({ name, matchName, index, propertyType: 'property' });

function answering(tree: (depth: number) => unknown) {
  const host = createFakeHost(APP_COMMANDS);
  window.__CORVI_BRIDGE__ = host.bridge;
  host.handle('execute_mcp_agent_tool', (args) => {
    const request = args.request as { toolName: string; arguments: { maxDepth: number } };
    return { ok: true, toolName: request.toolName, result: { ok: true, data: tree(request.arguments.maxDepth) } };
  });
  return () => host.calls.filter((call) => call.command === 'execute_mcp_agent_tool').map((call) => (call.args.request as { arguments: { maxDepth: number } }).arguments.maxDepth);
}

describe('property tree', () => {
  it.each([
    ['stops at the first depth that cuts nothing off', 4, [2, 3, 4]],
    ['never reads deeper than 8', 99, [2, 3, 4, 5, 6, 7, 8]],
  ])('%s', async (_name, complete, depths) => {
    const read = answering((depth) => ({ compId: 3, layerId: 9, roots: [group('Effects', 'ADBE Effect Parade', [], depth < complete)] }));
    const shown: PropertyTree[] = [];
    expect(await readPropertyTree(layer, (tree) => shown.push(tree), () => true)).toBeUndefined();
    expect(read()).toEqual(depths);
    expect(shown).toHaveLength(depths.length);
  });

  it('stops at a failed read and answers its message', async () => {
    const host = createFakeHost(APP_COMMANDS);
    window.__CORVI_BRIDGE__ = host.bridge;
    host.handle('execute_mcp_agent_tool', () => ({ ok: false, result: { ok: false, error: { code: 'LAYER_NOT_FOUND', message: 'No such layer' } } }));
    expect(await readPropertyTree(layer, () => {}, () => true)).toBe('No such layer');
  });

  it('counts, searches and narrows a layer to a property or effect and back', () => {
    const roots = [
      group('Transform', 'ADBE Transform Group', [leaf('Position', 'ADBE Position', 2)]),
      group('Effects', 'ADBE Effect Parade', [group('Glow', 'ADBE Glo2', [leaf('Glow Radius', 'ADBE Glo2-0003', 3)])]),
    ] as PropertyTree['roots'];
    expect(countNodes(roots)).toEqual({ groups: 3, properties: 2 });
    expect(filterTree(roots, 'radius').map((node) => node.name)).toEqual(['Effects']);
    const tree: PropertyTree = { roots, compId: 3, layerId: 9, capturedAt: '2026-01-01T00:00:00.000Z' };
    const property = narrowerReference(layer, [roots[0]!, roots[0]!.children![0]!], 'property', tree);
    expect(property).toMatchObject({
      id: layer.id,
      kind: 'property',
      label: 'Title / Position',
      displayText: '@[Comp](Main)/[Layer](Title)/[Property](Transform/Position)',
      propertyMatchNamePath: ['ADBE Transform Group', 'ADBE Position'],
      target: { comp: { id: 3 }, layer: { id: 9 }, property: { matchNamePath: ['ADBE Transform Group', 'ADBE Position'] } },
    });
    const effect = narrowerReference(layer, [roots[1]!, roots[1]!.children![0]!], 'effect', tree);
    expect(effect.target).toEqual({ comp: { id: 3 }, layer: { id: 9 }, effect: { index: 1, matchName: 'ADBE Glo2' } });
    const whole = wholeLayerReference(property);
    expect(whole).toMatchObject({ kind: 'layer', label: 'Title', displayText: layer.displayText, target: { comp: { id: 3 }, layer: { id: 9 } } });
    expect(whole.propertyPath).toBeUndefined();
  });
});
