import { describe, expect, it } from 'vitest';
import { readHubSkill, readLocalSkill, readVersions } from './skillCatalog';
import { detailsView } from './skillDetailsView';

const local = (fields: Record<string, unknown>) => readLocalSkill({ id: 'grade', name: 'grade', source: 'vadudoze', ...fields });
const hub = (fields: Record<string, unknown>) => readHubSkill({ id: 'grade', slug: 'grade', ...fields });

describe('the Skill details', () => {
  it('puts the record first and the local Skill after it, without repeats', () => {
    const view = detailsView({
      hub: hub({
        description: 'Colour grades a comp',
        tags: ['colour', ' look '],
        category: 'colour',
        previewImages: ['https://cdn.example/a.png', { url: 'https://cdn.example/b.gif' }, '  '],
      }),
      local: local({
        domains: ['look', 'lut'],
        useWhen: ['a flat shot'],
        previewExamples: [{ dataUrl: 'https://cdn.example/a.png' }, { dataUrl: 'data:image/png;base64,AA' }],
        description: 'Local words',
      }),
      versions: [],
      loading: false,
    });
    expect(view.images).toEqual(['https://cdn.example/a.png', 'https://cdn.example/b.gif', 'data:image/png;base64,AA']);
    expect(view.tags).toEqual(['colour', 'look', 'lut']);
    expect(view.whatItDoes).toBe('Colour grades a comp');
    expect(view.uses).toEqual(['a flat shot']);
    expect(view.cover).toBe('https://cdn.example/a.png');
  });

  it('reads uses, tools, the preferred tool and example prompts from the chosen version before the local Skill', () => {
    const [selected] = readVersions({
      data: [
        {
          version: '2.0.0',
          schema: {
            useWhen: ['titles'],
            domains: ['type'],
            requires: { tools: ['ae_text'] },
            execution: { preferredTool: 'ae_run' },
            preview: { examples: ['Animate my title', ''] },
          },
        },
      ],
    });
    const view = detailsView({
      hub: hub({ latestVersion: '2.0.0' }),
      local: local({ useWhen: ['old'], requiredTools: ['old_tool'], domains: ['old'] }),
      versions: selected ? [selected] : [],
      selected,
      loading: false,
    });
    expect([view.uses, view.tools, view.preferredTool, view.examplePrompts, view.tags]).toEqual([
      ['titles'],
      ['ae_text'],
      'ae_run',
      ['Animate my title'],
      ['type'],
    ]);
  });

  it.each([
    ['the record date', hub({ latestVersionUpdatedAt: '2026-05-01', updatedAt: '2026-01-01' }), local({ updatedAt: '2025-01-01', version: '1' }), { kind: 'updated', date: '2026-05-01' }],
    ['the local date without a record date', hub({}), local({ updatedAt: '2025-01-01', version: '1' }), { kind: 'updated', date: '2025-01-01' }],
    ['the local version without any date', hub({}), local({ version: '1.2' }), { kind: 'version', version: '1.2' }],
    ['nothing for a bare record', hub({}), undefined, undefined],
  ])('labels the last update with %s', (_, record, installed, label) => {
    expect(detailsView({ hub: record, local: installed, versions: [], loading: false }).dateLabel).toEqual(label);
  });

  it('describes a catalogue record that is not installed as a VadudOze Skill', () => {
    const view = detailsView({ hub: hub({ title: 'Grade' }), versions: [], loading: false });
    expect([view.title, view.category, view.tags, view.summary, view.author]).toEqual(['Grade', 'vadudoze', ['vadudoze'], '', 'Corvi']);
  });
});
