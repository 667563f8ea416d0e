// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { playComposer, SCENARIO_COMP } from '../fake-bridge/composerScenario';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost } from '../test/signedIn';
import { useWorkspaceStore } from '../stores/workspace';
import { initialMembers } from '../stores/workspaceState';
import { forgetRecentReferences } from './recentReferences';
import { liveChips, liveEntries } from './liveContext';
import { pinReferences } from './referenceActions';

const members = () => useWorkspaceStore.getState();
let host: FakeHost;

beforeEach(() => {
  host = signedInHost();
  playComposer(host);
  useWorkspaceStore.setState({ ...initialMembers(), runtimeStatus: { aeConnection: 'connected', label: 'Connected to AE' } });
});
afterEach(() => {
  removeFakeBridge();
  forgetRecentReferences();
});

describe('live context', () => {
  it('folds six selected layers into one chip that pins all six', async () => {
    await members().refreshLiveContext();
    const entries = members().liveReferences;
    expect(entries.map((entry) => entry.kind)).toEqual(['comp', 'timeRange', 'layer', 'layer', 'layer', 'layer', 'layer', 'layer']);
    expect(members().referenceTimeComp).toEqual(SCENARIO_COMP);
    const chips = liveChips(entries);
    expect(chips.map((chip) => chip.references.length)).toEqual([1, 1, 6]);
    members().setDraft('animate ');
    pinReferences(useWorkspaceStore, chips[2]!.references);
    expect(members().selectedReferences.map((reference) => reference.layerName)).toEqual(['Title', 'Logo.png', 'Camera', 'Shape 1', 'BG Solid', 'Null 1']);
    expect(members().selectedReferences.every((reference) => reference.implicit === false)).toBe(true);
    members().insertReference(entries[0]!);
    expect(members().draft.indexOf('@[Comp](Main (v2\\))/[Layer](Null 1)@[Comp]')).toBeGreaterThan(0);
  });

  it('keeps five layers apart, and reads the frame rate from the comp tree when the context lacks it', async () => {
    const five = liveEntries({ activeComp: { id: 3, name: 'C', frameRate: 25 }, selectedLayers: [1, 2, 3, 4, 5].map((index) => ({ index, name: `L${index}` })) });
    expect(liveChips(five).filter((chip) => chip.folded)).toEqual([]);
    host.handle('execute_mcp_agent_tool', (args) => {
      const name = (args.request as { toolName: string }).toolName;
      const data = name === 'get_comp_tree' ? { comp: { id: 3, frameRate: 30 } } : { activeComp: { id: 3, name: 'C', frameRate: 0 }, currentTime: 1 };
      return { ok: true, result: { ok: true, data } };
    });
    await members().refreshLiveContext(true);
    expect(members().referenceTimeComp).toEqual({ id: 3, name: 'C', frameRate: 30 });
    expect(members().liveReferences[1]).toMatchObject({ kind: 'timeRange', label: '00:00:01:00', frameRate: 30 });
  });

  it('clears without a connection and shares one read at a time', async () => {
    await Promise.all([members().refreshLiveContext(), members().refreshLiveContext()]);
    expect(callsOf(host, 'execute_mcp_agent_tool')).toHaveLength(1);
    useWorkspaceStore.setState({ runtimeStatus: { aeConnection: 'disconnected', label: 'AE Closed' } });
    await members().refreshLiveContext();
    expect([members().liveReferences, members().referenceTimeComp]).toEqual([[], undefined]);
  });
});
