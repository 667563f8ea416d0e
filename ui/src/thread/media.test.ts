import { describe, expect, it } from 'vitest';
import type { ThreadToolRecord } from '../conversation/model';
import { DOT_COLUMNS, dotField, framesOfCall, generatedImageOf, turnFrames } from './media';

const call = (id: string, name: string, args: unknown, output: unknown, status: ThreadToolRecord['status'] = 'completed'): ThreadToolRecord => ({
  call: { id, name, arguments: args },
  status,
  result: { output },
});

describe('the dot field', () => {
  const at = (dots: ReturnType<typeof dotField>, column: number, row: number) => dots[row * DOT_COLUMNS + column]!;

  it('is 108 faint, unfilled dots at 0 (and for a value that is not a number)', () => {
    for (const progress of [0, Number.NaN, -3]) {
      const dots = dotField(progress);
      expect(dots).toHaveLength(108);
      expect(dots.some((dot) => dot.filled)).toBe(false);
      expect(Math.max(...dots.map((dot) => dot.opacity))).toBeLessThan(0.5);
    }
  });

  it('fills every dot at 1 but the top-left and bottom-left corners', () => {
    const dots = dotField(1);
    const empty = dots.flatMap((dot, index) => (dot.filled ? [] : [[index % DOT_COLUMNS, Math.floor(index / DOT_COLUMNS)]]));
    expect(empty).toEqual([
      [0, 0],
      [0, 8],
    ]);
    expect(at(dots, 5, 4).opacity).toBeCloseTo(0.88);
    expect(dotField(7)).toEqual(dots);
  });
});

describe('frames of a call', () => {
  const comp = { id: 3, name: 'Main' };
  it.each<[string, ThreadToolRecord, { key: string; path: string; origin: string; context?: unknown }[]]>([
    [
      'a review sheet with one frame',
      call('v', 'view_frames', {}, { ok: true, data: { review: { sheetPath: '/s/sheet.png', frames: [{ time: 1.5, comp }] } } }),
      [{ key: 'v:sheet', path: '/s/sheet.png', origin: 'view_frames', context: { compId: 3, compName: 'Main', time: 1.5 } }],
    ],
    [
      'a review of images, the comp from the call target (named by id)',
      call('r', 'view_frames', { target: { comp: { id: 9 } } }, { images: [{ path: '/i/a.png', time: 0 }, { path: '/i/b.png' }, {}] }),
      [
        { key: 'r:image:0', path: '/i/a.png', origin: 'view_frames', context: { compId: 9, compName: '#9', time: 0 } },
        { key: 'r:image:1', path: '/i/b.png', origin: 'view_frames' },
      ],
    ],
    ['view_image', call('i', 'view_image', { path: '/p/look.jpg' }, { ok: true }), [{ key: 'i:view', path: '/p/look.jpg', origin: 'view_image' }]],
    [
      'snapshot_frame',
      call('f', 'mcp__corvi-runtime__snapshot_frame', {}, { data: { pngPath: '/f/1.png', time: 2, comp } }),
      [{ key: 'f:snap', path: '/f/1.png', origin: 'snapshot_frame', context: { compId: 3, compName: 'Main', time: 2 } }],
    ],
    ['snapshot_sheet', call('s', 'snapshot_sheet', {}, { sheetPath: '/s/all.png' }), [{ key: 's:sheet', path: '/s/all.png', origin: 'snapshot_sheet' }]],
    [
      'batch_ops, the comp from the first operation that names one',
      call('b', 'batch_ops', { ops: [{ tool: 'set_layer', args: {} }, { tool: 'set_layer', args: { target: { comp: { id: 4, name: 'Side' } } } }] }, { snapshots: [{ pngPath: '/b/0.png', time: 1 }, { pngPath: '/b/1.png' }] }),
      [
        { key: 'b:batch:0', path: '/b/0.png', origin: 'batch_ops', context: { compId: 4, compName: 'Side', time: 1 } },
        { key: 'b:batch:1', path: '/b/1.png', origin: 'batch_ops' },
      ],
    ],
    ['a comp id that is not a positive integer', call('z', 'snapshot_frame', {}, { pngPath: '/z.png', time: 1, comp: { id: 0, name: 'X' } }), [{ key: 'z:snap', path: '/z.png', origin: 'snapshot_frame' }]],
    ['a running call', call('q', 'view_image', { path: '/p/x.png' }, undefined, 'running'), []],
  ])('%s', (_name, tool, expected) => {
    expect(framesOfCall(tool).map(({ time: _time, ...frame }) => frame)).toEqual(expected);
  });

  it('lists each path of a turn once, at its first occurrence', () => {
    const tools = [call('a', 'view_image', { path: '/x.png' }, {}), call('b', 'snapshot_frame', {}, { pngPath: '/x.png' }), call('c', 'view_image', { path: '/y.png' }, {})];
    expect(turnFrames(tools).map((frame) => frame.key)).toEqual(['a:view', 'c:view']);
  });
});

describe('the generated image of a call', () => {
  it('reads reuse only for a reused image with an item id, and falls back to the arguments', () => {
    const output = { ok: true, data: { path: '/g/1.png', source: 'reused', reuse: { itemId: 'lib-1', fit: 0.92 }, creditsSaved: 12, clientJobId: 'job-1', width: 1024, height: 768 } };
    const image = generatedImageOf(call('g', 'generate_image', { prompt: 'a fox', size: 'landscape' }, output));
    expect(image).toMatchObject({ reuse: { itemId: 'lib-1', fit: 0.92 }, creditsSaved: 12, clientJobId: 'job-1', freshRequested: false, prompt: 'a fox', size: 'landscape' });
    const fresh = generatedImageOf(call('g', 'generate_image', {}, { data: { ...output.data, source: 'generated' } }));
    expect(fresh?.reuse).toBeUndefined();
    expect(generatedImageOf(call('g', 'generate_image', {}, { data: { source: 'reused' } }))).toBeUndefined();
  });
});
