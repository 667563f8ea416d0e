import { describe, expect, it } from 'vitest';
import { draftToLines } from './draftDocument';
import { compReference, layerReference } from '../stores/composer/referenceDisplay';

const atoms = (lines: ReturnType<typeof draftToLines>) =>
  lines.map((runs) => runs.map((run) => (run.kind === 'text' ? run.text : run.kind === 'reference' ? `<${run.reference.id}>` : `<${run.skill.id}>`)));

describe('draft to document', () => {
  it('gives two chips for one reference typed twice, and lines for paragraphs', () => {
    const comp = compReference({ name: 'Main' });
    expect(atoms(draftToLines(`a ${comp.displayText}\n\n${comp.displayText}!`, [comp], []))).toEqual([['a ', '<comp:Main>'], [], ['<comp:Main>', '!']]);
  });

  it('takes the longest display text first and each token once before reusing', () => {
    const comp = { ...compReference({ name: 'Main' }), id: 'c' };
    const layer = { ...layerReference({ name: 'Main' }, { index: 1, name: 'Title' }), id: 'l' };
    const skill = { id: 's', name: 'x', displayName: 'X', displayText: '/[Skill](X)' };
    expect(atoms(draftToLines(`${layer.displayText} ${comp.displayText}/[Skill](X)`, [comp, layer], [skill]))).toEqual([['<l>', ' ', '<c>', '<s>']]);
  });

  it.each([
    ['a comp with ")"', 'Main (final)', 'Title'],
    ['a layer with "\\" and ")"', 'C', 'a\\b) c'],
  ])('parses the escaped display text of %s back into the same chip', (_name, compName, layerName) => {
    const layer = layerReference({ name: compName }, { index: 2, name: layerName });
    expect(layer.displayText).toContain('\\)');
    const [line] = draftToLines(`x ${layer.displayText} y`, [layer], []);
    expect(line).toEqual([{ kind: 'text', text: 'x ' }, { kind: 'reference', reference: layer }, { kind: 'text', text: ' y' }]);
  });
});
