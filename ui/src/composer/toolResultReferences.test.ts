import { describe, expect, it } from 'vitest';
import { toolResultReferences } from './toolResultReferences';

const shown = (output: unknown, args: unknown = {}) =>
  toolResultReferences(output, args).map((reference) => `${reference.kind}:${reference.label}:${JSON.stringify(reference.target)}`);

describe('references offered from tool results', () => {
  it('offers each comp and layer once, inheriting the comp, with "#" + id for a missing name', () => {
    const output = {
      ok: true,
      data: {
        comp: { id: 3, name: 'Main' },
        layers: [{ id: 11, name: 'Title', index: 1 }, { id: 12, index: 2 }],
        created: { layer: { id: 11, name: 'Title' } },
        more: { layerIds: [13, -1, 'x'] },
      },
    };
    expect(shown(output)).toEqual([
      'comp:Main:{"comp":{"id":3}}',
      'layer:Title:{"comp":{"id":3},"layer":{"id":11}}',
      'layer:#12:{"comp":{"id":3},"layer":{"id":12}}',
      'layer:#13:{"comp":{"id":3},"layer":{"id":13}}',
    ]);
  });

  it('skips what failed or names an invalid comp, with everything inside it', () => {
    const output = [
      { ok: false, comp: { id: 4, name: 'Failed' }, layer: { id: 1, name: 'L' } },
      { comp: { id: 0, name: 'Bad' }, layers: [{ id: 2, name: 'Inside' }] },
      { compId: 5, compName: 'Kept' },
    ];
    expect(shown(output)).toEqual(['comp:Kept:{"comp":{"id":5}}']);
  });

  it('starts from the comp the call named and stops 32 levels down', () => {
    expect(shown({ layerId: 7, layerName: 'From args' }, { target: { comp: { name: 'Shot' } } })).toEqual([
      'layer:From args:{"comp":{"name":"Shot"},"layer":{"id":7}}',
    ]);
    let deep: Record<string, unknown> = { layer: { id: 1, name: 'Too deep' } };
    for (let level = 0; level < 40; level += 1) deep = { next: deep };
    expect(shown(deep, { compId: 1 })).toEqual([]);
  });
});
