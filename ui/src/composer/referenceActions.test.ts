// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { playComposer } from '../fake-bridge/composerScenario';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost } from '../test/signedIn';
import { useWorkspaceStore } from '../stores/workspace';
import { initialMembers } from '../stores/workspaceState';
import { forgetRecentReferences, useRecentReferences } from './recentReferences';
import { compReference, layerReference } from './referenceDisplay';
import { replaceReference } from './referenceActions';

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
