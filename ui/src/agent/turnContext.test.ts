// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../fake-bridge/fakeHost';
import type { PlanRecord } from '../conversation/plan';
import type { AeReference } from '../stores/composerDraft';
import { compReference, layerReference } from '../stores/composer/referenceDisplay';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost } from '../test/signedIn';
import { planLine, RESOLVE_TIMEOUT, resolveReferences, selectionText, turnContext } from './turnContext';

let host: FakeHost;
beforeEach(() => {
  host = signedInHost();
});
afterEach(() => {
  vi.useRealTimers();
  removeFakeBridge();
});

const comps = (count: number): AeReference[] => Array.from({ length: count }, (_, index) => compReference({ id: index + 1, name: `Comp ${index + 1}` }));
const resolverCalls = () => callsOf(host, 'ae_reference_resolve').map((call) => (call.args.request as { arguments: { refs: unknown[] } }).arguments.refs.length);

// A resolver that reads every reference as it was asked for.
function readAsAsked(ok = true, stale = false) {
  host.handle('ae_reference_resolve', (args) => {
    const refs = (args.request as { arguments: { refs: { id: string; kind: string; target: unknown }[] } }).arguments.refs;
    return { ok: true, data: { references: refs.map((ref) => ({ ref, ok, summary: ok ? `read ${ref.id}` : 'gone', ids: ref.target, stale })) } };
  });
}

describe('resolving references', () => {
  it.each([
    [0, []],
    [3, [3]],
    [150, [100, 50]],
  ])('reads %i references in batches of at most 100', async (count, batches) => {
    readAsAsked();
    const reads = await resolveReferences(comps(count), undefined, 'run-1');
    expect(resolverCalls()).toEqual(batches);
    expect(reads.every((read) => read.status === 'fresh')).toBe(true);
    expect(reads.map((read) => read.ref.id)).toEqual(comps(count).map((reference) => reference.id));
  });

  it('leaves every reference stale with the timeout cause when the resolver answers after 2000 ms', async () => {
    vi.useFakeTimers();
    host.handle('ae_reference_resolve', () => new Promise((resolve) => setTimeout(() => resolve({ ok: true, data: { references: [] } }), 2500)));
    const pending = resolveReferences(comps(2));
    await vi.advanceTimersByTimeAsync(2000);
    const reads = await pending;
    expect(reads.map((read) => [read.status, read.stale, read.ok])).toEqual([
      ['stale', true, false],
      ['stale', true, false],
    ]);
    expect(reads[0]!.summary).toContain(RESOLVE_TIMEOUT);
  });

  it('reports a renamed layer found again by its exact name as re-resolved with the new ids', async () => {
    const layer = layerReference({ id: 4, name: 'Main' }, { index: 2, name: 'Title' });
    host.handle('ae_reference_resolve', (args) => {
      const [ref] = (args.request as { arguments: { refs: { id: string; kind: string; target: { layer: { id?: number } } }[] } }).arguments.refs;
      const found = ref!.target.layer.id === 9;
      return { ok: true, data: { references: [{ ref, ok: found, summary: found ? 'Title at 0s' : 'LAYER_NOT_FOUND', ids: ref!.target, stale: !found }] } };
    });
    host.handle('execute_mcp_agent_tool', () => ({ ok: true, data: { ambiguous: false, matches: [{ id: 9 }], comp: { id: 4 } } }));
    const [read] = await resolveReferences([layer]);
    expect(callsOf(host, 'execute_mcp_agent_tool')[0]!.args.request).toMatchObject({
      toolName: 'find_layer',
      arguments: { name: 'Title', matchMode: 'exact' },
    });
    expect(read).toMatchObject({ status: 're-resolved', ok: true, stale: false, ids: { comp: { id: 4 }, layer: { id: 9 } } });
  });
});

describe('the selection text', () => {
  it('is an empty list without references', () => {
    expect(selectionText([])).toBe('Selection: []');
  });

  it('keeps the first items within a tight budget, counts the omitted ones and carries summaries for a prefix only', () => {
    const references = comps(6);
    const reads = references.map((reference, index) => ({
      ref: { id: reference.id, kind: 'comp' as const, target: reference.target ?? {} },
      ok: true,
      summary: `summary ${index} ${'x'.repeat(40)}`,
      ids: { comp: { id: index + 1 } },
      stale: index === 0,
    }));
    let omitted = 0;
    let partial = 0;
    for (let budget = 60; budget <= 900; budget += 20) {
      const text = selectionText(references, reads, budget);
      expect(text.length).toBeLessThanOrEqual(budget);
      const [first, ...rest] = text.split('\n');
      const items = JSON.parse(first!.slice('Selection: '.length)) as { id: string; summary?: string }[];
      expect(items.map((item) => item.id)).toEqual(references.slice(0, items.length).map((reference) => reference.id));
      if (items.length < 6) {
        omitted += 1;
        expect(rest).toContain(`Selection omitted: ${6 - items.length}`);
      }
      if (items.length > 0) expect(rest).toContain(`Stale references: ${JSON.stringify([references[0]!.id])}`);
      const summaries = items.filter((item) => item.summary !== undefined).length;
      expect(items.slice(0, summaries).every((item) => item.summary !== undefined)).toBe(true);
      if (summaries > 0 && summaries < items.length) partial += 1;
    }
    expect(omitted).toBeGreaterThan(0);
    expect(partial).toBeGreaterThan(0);
  });
});

describe('the turn context', () => {
  const plan = (fields: Partial<PlanRecord>): PlanRecord => ({
    planId: 'p',
    title: 'Plan',
    status: 'active',
    updatedAt: '',
    steps: [
      { id: '1', step: 'Read the comp', kind: 'read', status: 'completed' },
      { id: '2', step: 'Make\nit blue', kind: 'edit', status: 'in_progress' },
    ],
    ...fields,
  });

  it.each([
    ['no plan', undefined, 'Plan: none'],
    ['an archived plan', plan({ archived: true }), 'Plan: none'],
    ['a completed plan', plan({ status: 'completed' }), 'Plan: none'],
    ['an approved plan', plan({ approval: 'approved' }), 'Plan: approved; completed: Read the comp; in_progress: Make it blue'],
    ['a plan awaiting approval', plan({}), 'Plan: pending; completed: Read the comp; in_progress: Make it blue'],
  ])('plan line for %s', (_name, given, line) => {
    expect(planLine(given)).toBe(line);
  });

  it('names the After Effects state, the folders and the attachments around an empty selection', () => {
    const text = turnContext({
      runtimeStatus: { panelConnected: true, aeVersion: '25.1', project: { projectName: 'Promo', isSaved: false } },
      projectFolder: '/p/.corvi-files',
      attachmentCount: 2,
      references: [],
    });
    expect(text.split('\n')).toEqual([
      '<corvi_turn_context>',
      'AE: connected, After Effects 25.1',
      'Project: Promo (unsaved)',
      'Project folder: /p/.corvi-files',
      'Corvi folder: unavailable',
      'Selection: []',
      'Attachments: 2',
      'Plan: none',
      '</corvi_turn_context>',
    ]);
  });
});
