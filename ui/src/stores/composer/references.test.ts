// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { playComposer, SCENARIO_COMP } from '../../fake-bridge/composerScenario';
import type { FakeHost } from '../../fake-bridge/fakeHost';
import { removeFakeBridge } from '../../test/fakeBridge';
import { callsOf, signedInHost } from '../../test/signedIn';
import { useWorkspaceStore } from '../workspace';
import { initialMembers } from '../workspaceState';
import { forgetRecentReferences, useRecentReferences } from './recentReferences';
import { compReference, layerReference } from './referenceDisplay';
import { liveChips, liveEntries } from './liveContext';
import { pinReferences, replaceReference } from './referenceActions';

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

describe('references in the store', () => {
  it('removes the occurrence of its own display text, counting earlier ones with the same text', () => {
    const comp = compReference({ id: 1, name: 'Main' });
    members().setDraft(`a ${comp.displayText} b ${comp.displayText} c`);
    useWorkspaceStore.setState({ selectedReferences: [{ ...comp, id: 'first' }, { ...comp, id: 'second' }] });
    members().removeReference('second');
    expect(members().draft).toBe(`a ${comp.displayText} b  c`);
    expect(members().selectedReferences.map((reference) => reference.id)).toEqual(['first']);
  });

  it('replaces a layer with a narrower reference in the same place, keeping its id', () => {
    const layer = layerReference({ id: 1, name: 'Main' }, { index: 1, name: 'Title' });
    members().setDraft(`${layer.displayText} ${layer.displayText}`);
    useWorkspaceStore.setState({ selectedReferences: [{ ...layer, id: 'one' }, { ...layer, id: 'two' }] });
    replaceReference(useWorkspaceStore, members().selectedReferences[1]!, { ...layer, kind: 'property', displayText: 'P', label: 'Title / P' });
    expect(members().draft).toBe(`${layer.displayText} P`);
    expect(members().selectedReferences[1]).toMatchObject({ id: 'two', kind: 'property' });
  });

  it('records as recent only the references the editor newly reports, one entry per thing', async () => {
    const comp = { ...compReference({ id: 1, name: 'Main' }), id: 'comp:Main:1' };
    members().setComposerTokens([comp], []);
    members().setComposerTokens([comp, { ...comp, id: 'comp:Main:2' }], []);
    await vi.waitFor(() => expect(callsOf(host, 'write_recent_references')).toHaveLength(2));
    const writes = callsOf(host, 'write_recent_references');
    expect(useRecentReferences.getState().accounts['user-7']).toHaveLength(1);
    expect((writes[1]!.args.references as unknown[]).length).toBe(1);
  });

  it.each([
    ['connected', 'connected', 'AE references loaded.', 2],
    ['disconnected', 'disconnected', 'Check the After Effects connection first.', 0],
  ] as const)('reads the project snapshot when %s', async (_name, aeConnection, status, comps) => {
    useWorkspaceStore.setState({ runtimeStatus: { aeConnection, label: '' } });
    await members().refreshReferences();
    expect([members().referenceStatus, members().referenceSnapshot.comps.length, members().isReferenceLoading]).toEqual([status, comps, false]);
  });

  it('reads the layers of a chosen comp', async () => {
    await members().selectReferenceComp('Outro');
    expect(members().referenceSnapshot).toMatchObject({ selectedCompName: 'Outro', layers: [{ name: 'Outro Text' }] });
    expect(members().referenceStatus).toBe('Layers in “Outro” loaded.');
  });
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
