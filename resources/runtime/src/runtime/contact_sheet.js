// Contact sheets of the simulated compositions: each frame drawn as After
// Effects would show the comp at that time, in miniature (solids fill it,
// text and shape layers are blocks at their position and scale, each at its
// opacity, and a bar along the bottom marks the time), laid out in rows of up
// to four and written as a PNG file under the system's temporary folder,
// where the desktop reads snapshots from.

import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';

const CELL_WIDTH = 480;
const GAP = 8;
const PER_ROW = 4;
const SHEET = [24, 24, 28];
const COLOURS = { solid: [30, 42, 68], text: [236, 238, 245], shape: [255, 138, 61] };
const TIME_BAR = [94, 129, 255];
const TIME_TRACK = [54, 58, 70];

// The size a layer's block has in the comp, before its scale.
function blockSize(l) {
  if (l.type === 'text') return [Math.max(120, 36 * String(l.text ?? l.name).length), 96];
  if (l.type === 'shape') return [320, 120];
  return [0, 0];
}

class Canvas {
  constructor(width, height, colour) {
    this.width = width;
    this.height = height;
    this.pixels = Buffer.alloc(width * height * 3);
    this.fill(0, 0, width, height, colour, 1);
  }

  // A rectangle blended over what is there at `alpha` (0 to 1), clipped to the canvas.
  fill(x, y, width, height, [r, g, b], alpha) {
    const left = Math.max(0, Math.round(x));
    const top = Math.max(0, Math.round(y));
    const right = Math.min(this.width, Math.round(x + width));
    const bottom = Math.min(this.height, Math.round(y + height));
    for (let row = top; row < bottom; row += 1) {
      for (let column = left; column < right; column += 1) {
        const at = (row * this.width + column) * 3;
        this.pixels[at] += Math.round((r - this.pixels[at]) * alpha);
        this.pixels[at + 1] += Math.round((g - this.pixels[at + 1]) * alpha);
        this.pixels[at + 2] += Math.round((b - this.pixels[at + 2]) * alpha);
      }
    }
  }

  png() {
    const rows = Buffer.alloc((this.width * 3 + 1) * this.height);
    for (let row = 0; row < this.height; row += 1) {
      this.pixels.copy(rows, row * (this.width * 3 + 1) + 1, row * this.width * 3, (row + 1) * this.width * 3);
    }
    const header = Buffer.alloc(13);
    header.writeUInt32BE(this.width, 0);
    header.writeUInt32BE(this.height, 4);
    header.set([8, 2, 0, 0, 0], 8); // 8 bits, RGB, deflate, no filter choice, no interlace
    return Buffer.concat([
      Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
      chunk('IHDR', header),
      chunk('IDAT', zlib.deflateSync(rows)),
      chunk('IEND', Buffer.alloc(0)),
    ]);
  }
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const typed = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(zlib.crc32(typed));
  return Buffer.concat([length, typed, crc]);
}

// The comp at `time` into the cell at (x, y), `width` by `height`.
function drawFrame(canvas, comp, time, x, y, width, height) {
  const scale = width / comp.width;
  canvas.fill(x, y, width, height, [0, 0, 0], 1);
  // The bottom layer first, as After Effects composites.
  for (const l of [...comp.layers].sort((a, b) => b.index - a.index)) {
    const colour = COLOURS[l.type];
    if (!colour) continue;
    const alpha = Math.min(1, Math.max(0, l.transform.opacity / 100));
    if (l.type === 'solid') {
      canvas.fill(x, y, width, height, colour, alpha);
      continue;
    }
    const [baseWidth, baseHeight] = blockSize(l);
    const blockWidth = (baseWidth * l.transform.scale[0]) / 100;
    const blockHeight = (baseHeight * l.transform.scale[1]) / 100;
    const [px, py] = l.transform.position;
    const [ax, ay] = l.transform.anchorPoint;
    canvas.fill(x + (px - ax - blockWidth / 2) * scale, y + (py - ay - blockHeight / 2) * scale, blockWidth * scale, blockHeight * scale, colour, alpha);
  }
  const barHeight = Math.max(4, Math.round(height / 40));
  canvas.fill(x, y + height - barHeight, width, barHeight, TIME_TRACK, 1);
  canvas.fill(x, y + height - barHeight, (width * Math.min(time, comp.duration)) / comp.duration, barHeight, TIME_BAR, 1);
}

// Writes the sheet of `frames` ([{ comp, time }]); its path and size.
export function writeContactSheet(frames) {
  const columns = Math.min(PER_ROW, frames.length);
  const rows = Math.ceil(frames.length / PER_ROW);
  const cellHeight = Math.round((CELL_WIDTH * frames[0].comp.height) / frames[0].comp.width);
  const width = GAP + columns * (CELL_WIDTH + GAP);
  const height = GAP + rows * (cellHeight + GAP);
  const canvas = new Canvas(width, height, SHEET);
  frames.forEach(({ comp, time }, index) => {
    const x = GAP + (index % PER_ROW) * (CELL_WIDTH + GAP);
    const y = GAP + Math.floor(index / PER_ROW) * (cellHeight + GAP);
    const fitted = Math.min(cellHeight, Math.round((CELL_WIDTH * comp.height) / comp.width));
    drawFrame(canvas, comp, time, x, y + (cellHeight - fitted) / 2, CELL_WIDTH, fitted);
  });
  const folder = path.join(os.tmpdir(), 'corvi-snapshots', 'stand-in-runtime');
  fs.mkdirSync(folder, { recursive: true, mode: 0o700 });
  const sheetPath = path.join(folder, `view-frames-${crypto.randomUUID()}.png`);
  // Whole or not at all: a reader never meets half a picture.
  fs.writeFileSync(`${sheetPath}.partial`, canvas.png(), { mode: 0o600 });
  fs.renameSync(`${sheetPath}.partial`, sheetPath);
  return { sheetPath, width, height };
}
