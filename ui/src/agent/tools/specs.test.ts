import { describe, expect, it } from 'vitest';
import { en, zhCN } from '../../foundation/locale/texts/toolTitles';
import { INTERFACE_TOOL_DEFINITIONS, INTERFACE_TOOLS, interfaceTool, toolManifest } from '.';
import { titleKeyOf } from './spec';

describe('interface tool specs', () => {
  it('give each tool one spec, a way to handle it, a declarer and a title in both languages', () => {
    const names = INTERFACE_TOOLS.map((spec) => spec.name);
    expect(new Set(names).size).toBe(names.length);
    for (const spec of INTERFACE_TOOLS) {
      expect(spec.run !== undefined || spec.asksUser === true || spec.answer !== undefined, spec.name).toBe(true);
      expect(spec.definition !== undefined || spec.declaredBy !== undefined, spec.name).toBe(true);
      expect(spec.definition !== undefined && spec.declaredBy !== undefined, spec.name).toBe(false);
      expect(spec.runsHere === undefined || spec.run !== undefined, spec.name).toBe(true);
      const key = titleKeyOf(spec);
      expect(Object.hasOwn(en, key), `${spec.name}: ${key} in English`).toBe(true);
      expect(Object.hasOwn(zhCN, key), `${spec.name}: ${key} in Chinese`).toBe(true);
      expect(interfaceTool(spec.name)).toBe(spec);
    }
  });

  it('write the manifest the host checks its registry against', () => {
    const manifest = toolManifest().tools;
    expect(manifest.map((tool) => tool.name)).toEqual(INTERFACE_TOOLS.map((spec) => spec.name));
    expect(manifest.filter((tool) => tool.declaredBy === 'interface').map((tool) => tool.name)).toEqual(
      INTERFACE_TOOL_DEFINITIONS.map((definition) => definition.name),
    );
    expect(manifest.every((tool) => tool.handled)).toBe(true);
  });
});
