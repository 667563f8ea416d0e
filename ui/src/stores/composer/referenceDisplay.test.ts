import { describe, expect, it } from 'vitest';
import type { AeReference } from '../composerDraft';
import {
  chipIcon,
  chipLabel,
  compReference,
  frameReference,
  kindLabel,
  layerReference,
  propertyDisplayText,
  referenceDescriptor,
  timecode,
  timecodeRange,
  timeReference,
} from './referenceDisplay';

describe('timecode', () => {
  it.each([
    [1.5, 24, '00:00:01:12'],
    [3725.48, 25, '01:02:05:12'],
    [-1.5, 24, '-00:00:01:12'],
    [-0.001, 24, '00:00:00:00'],
    [Number.NaN, 24, '—'],
    [Number.POSITIVE_INFINITY, 24, '—'],
    [1.23456, undefined, '1.235s'],
    [1.23456, 0, '1.235s'],
    [2, 0.4, '2s'],
    [1, 29.97, '00:00:01:00'],
  ])('%s s at %s fps reads %s', (seconds, rate, text) => {
    expect(timecode(seconds, rate)).toBe(text);
  });

  it('writes a range with an en dash, one value when it is a single time', () => {
    expect(timecodeRange(1, 2, 24)).toBe('00:00:01:00–00:00:02:00');
    expect(timecodeRange(1, 1, 24)).toBe('00:00:01:00');
  });
});

describe('display texts and chips', () => {
  const comp = { id: 7, name: 'Main (v2)', frameRate: 24 };

  it('escapes ")" and "\\" in names', () => {
    expect(layerReference(comp, { index: 1, name: 'a\\b)' }).displayText).toBe('@[Comp](Main (v2\\))/[Layer](a\\\\b\\))');
    expect(propertyDisplayText('C', 'L', 'Expression', 'Transform/Position')).toBe('@[Comp](C)/[Layer](L)/[Expression](Transform/Position)');
  });

  it.each<[string, AeReference, string, string, string]>([
    ['comp', compReference(comp), 'movie', '合成', 'Main (v2)'],
    ['text layer', layerReference(comp, { index: 2, name: 'Title', type: 'text' }), 'text_fields', '图层', 'Title'],
    ['PNG footage layer', layerReference(comp, { index: 3, name: 'logo.png', type: 'footage' }), 'image', '图层', 'logo.png'],
    ['plain layer', layerReference(comp, { index: 4, name: 'Glow', type: 'adjustment' }), 'layers', '图层', 'Glow'],
    ['time range', timeReference(comp, 1.5, 3), 'schedule', '时间', '00:00:01:12–00:00:03:00'],
    ['frame', frameReference(comp, 2, '/tmp/frames/a.png'), 'image', 'Frame', 'Main (v2) · 00:00:02:00'],
    [
      'property',
      { ...layerReference(comp, { index: 1, name: 'L' }), kind: 'property', propertyPath: 'Position', label: 'L / Position' },
      'timer',
      '属性',
      'L / Position',
    ],
  ])('a %s chip', (_name, reference, icon, kind, label) => {
    expect([chipIcon(reference), kindLabel(reference), chipLabel(reference)]).toEqual([icon, kind, label]);
  });

  it('describes an older layer record by id, else index and name, and by its property selector', () => {
    const old = { id: 'layer:C:3:L', type: 'layer', compName: 'C', layerName: 'L', layerIndex: 3, label: 'L', displayText: 'x' } as AeReference;
    expect(referenceDescriptor(old)).toEqual({ id: old.id, kind: 'layer', target: { comp: { name: 'C' }, layer: { index: 3, name: 'L' } } });
    expect(referenceDescriptor({ ...old, compId: 4, layerId: 9, propertyMatchName: 'ADBE Position', implicit: true })).toEqual({
      id: old.id,
      kind: 'property',
      target: { comp: { id: 4 }, layer: { id: 9 }, property: { matchName: 'ADBE Position' } },
      implicit: true,
    });
  });
});
