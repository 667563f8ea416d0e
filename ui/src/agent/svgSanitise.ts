// Turns agent-written SVG into a static monochrome 24 × 24 icon: anything
// active is refused, and what is kept is rebuilt element by element from an
// allow-list, so nothing of the input reaches the panel unchecked.
import { utf8Bytes } from '../stores/dock';
import { argumentError } from './dockErrors';

export const SVG_NS = 'http://www.w3.org/2000/svg';
const MAX_SVG_BYTES = 4096;
const FIELD = 'icon.svg';

const fail = (rule: string, hint: string) => argumentError(FIELD, rule, hint);
const ACTIVE_ELEMENT_HINT = 'Remove scripts, styles, links, resources and animation; use static geometry only.';
const ACTIVE_ATTRIBUTE_HINT = 'Remove event handlers, resource references and URLs; use numeric geometry and currentColor.';

const ACTIVE_ELEMENTS = new Set(['script', 'foreignobject', 'style', 'image', 'use', 'a', 'iframe', 'object', 'embed', 'set']);
const isActiveElement = (name: string) => ACTIVE_ELEMENTS.has(name) || name.startsWith('animate');
const isNamespaceDeclaration = (name: string) => name === 'xmlns' || name.startsWith('xmlns:');
const URL_CALL = /url\s*\(/i;
const SCHEME = /(?:javascript|data|https?|file):/i;

const COMMON = [
  'fill',
  'stroke',
  'stroke-width',
  'stroke-linecap',
  'stroke-linejoin',
  'fill-rule',
  'clip-rule',
  'opacity',
  'fill-opacity',
  'stroke-opacity',
  'transform',
];
const KEPT: Record<string, string[]> = {
  g: [],
  path: ['d'],
  rect: ['x', 'y', 'width', 'height', 'rx', 'ry'],
  circle: ['cx', 'cy', 'r'],
  ellipse: ['cx', 'cy', 'rx', 'ry'],
  line: ['x1', 'y1', 'x2', 'y2'],
  polyline: ['points'],
  polygon: ['points'],
};
const REQUIRED: Record<string, string> = { path: 'd', polyline: 'points', polygon: 'points' };

const ENUMS: Record<string, string[]> = {
  'stroke-linecap': ['butt', 'round', 'square'],
  'stroke-linejoin': ['miter', 'round', 'bevel'],
  'fill-rule': ['nonzero', 'evenodd'],
  'clip-rule': ['nonzero', 'evenodd'],
};
const NUMBERS = /^[0-9eE+.,\-\s]+$/;
const PATH_DATA = /^[MmZzLlHhVvCcSsQqTtAa0-9eE+.,\-\s]+$/;
const TRANSFORM_STEP = /\s*(?:matrix|translate|scale|rotate|skewX|skewY)\s*\([0-9eE+.,\-\s]*\)\s*,?/y;

function isTransform(value: string): boolean {
  TRANSFORM_STEP.lastIndex = 0;
  let steps = 0;
  while (TRANSFORM_STEP.lastIndex < value.length && TRANSFORM_STEP.test(value)) steps += 1;
  return steps > 0 && value.slice(TRANSFORM_STEP.lastIndex).trim() === '';
}

// The value as it is kept, or undefined when it is dropped.
function keptValue(attribute: string, raw: string): string | undefined {
  const value = raw.trim();
  if (!value) return undefined;
  if (attribute === 'fill' || attribute === 'stroke') return value.toLowerCase() === 'none' ? 'none' : 'currentColor';
  const allowed = ENUMS[attribute];
  if (allowed) return allowed.includes(value) ? value : undefined;
  if (attribute === 'd') return PATH_DATA.test(value) ? value : undefined;
  if (attribute === 'transform') return isTransform(value) ? value : undefined;
  return NUMBERS.test(value) ? value : undefined;
}

function parse(svg: string): Element {
  const document = new DOMParser().parseFromString(svg, 'image/svg+xml');
  const root = document.documentElement;
  const broken = !root || document.getElementsByTagName('parsererror').length > 0;
  if (broken || root.localName !== 'svg' || (root.namespaceURI !== SVG_NS && root.namespaceURI !== null)) {
    throw fail('svg_document', "Supply one complete <svg> root or use {type:'icon',name:'lucide:scan'}.");
  }
  return root;
}

function refuseActive(root: Element): void {
  const elements = [root, ...Array.from(root.getElementsByTagName('*'))];
  if (elements.some((element) => isActiveElement(element.localName.toLowerCase()))) {
    throw fail('svg_active_element', ACTIVE_ELEMENT_HINT);
  }
  for (const element of elements) {
    for (const attribute of Array.from(element.attributes)) {
      if (isNamespaceDeclaration(attribute.name)) {
        if (element !== root || attribute.name !== 'xmlns' || attribute.value !== SVG_NS) {
          throw fail('svg_namespace', 'Use only the standard SVG namespace on the root.');
        }
        continue;
      }
      const name = attribute.localName.toLowerCase();
      const active =
        name.startsWith('on') || name === 'href' || name === 'src' || URL_CALL.test(attribute.value) || SCHEME.test(attribute.value);
      if (active) throw fail('svg_active_attribute', ACTIVE_ATTRIBUTE_HINT);
    }
  }
}

const tidy = (value: number) => String(Number(value.toFixed(6)) || 0);

// The group that fits the input's viewBox into 24 × 24, when it needs one.
function fitTransform(root: Element): string | undefined {
  const numbers = (root.getAttribute('viewBox') ?? '').trim().split(/[\s,]+/).map(Number);
  if (numbers.length !== 4 || !numbers.every(Number.isFinite)) return undefined;
  const [x, y, w, h] = numbers as [number, number, number, number];
  if (w <= 0 || h <= 0 || (x === 0 && y === 0 && w === 24 && h === 24)) return undefined;
  const s = 24 / Math.max(w, h);
  const tx = (24 - w * s) / 2 - x * s;
  const ty = (24 - h * s) / 2 - y * s;
  return `matrix(${[s, 0, 0, s, tx, ty].map(tidy).join(' ')})`;
}

// A copy of `source` in `document` with only the kept elements and values;
// undefined when the element is dropped. `shapes` counts what remains.
function copy(source: Element, document: XMLDocument, asName: string, shapes: { count: number }): Element | undefined {
  const own = KEPT[asName];
  if (!own) return undefined;
  const element = document.createElementNS(SVG_NS, asName);
  for (const name of [...own, ...COMMON]) {
    const raw = source.getAttribute(name);
    const value = raw === null ? undefined : keptValue(name, raw);
    if (value !== undefined) element.setAttribute(name, value);
  }
  const required = REQUIRED[asName];
  if (required && !element.hasAttribute(required)) return undefined;
  for (const child of Array.from(source.children)) {
    const name = child.localName;
    // Nested roots are dropped with their content.
    const kept = name === 'svg' ? undefined : copy(child, document, name, shapes);
    if (kept) element.appendChild(kept);
  }
  if (asName !== 'g') shapes.count += 1;
  return element;
}

export function sanitiseSvg(svg: string): string {
  if (utf8Bytes(svg) > MAX_SVG_BYTES) throw fail('svg_size', 'Use a library icon or SVG within 4 KiB UTF-8.');
  if (/<!\s*(?:doctype|entity)|<\?|&/i.test(svg)) {
    throw fail('svg_entity', 'Remove XML declarations, entities and external definitions; prefer a library icon.');
  }
  const root = parse(svg);
  refuseActive(root);

  const document = new DOMParser().parseFromString(`<svg xmlns="${SVG_NS}"/>`, 'image/svg+xml');
  const out = document.documentElement;
  out.setAttribute('viewBox', '0 0 24 24');
  out.setAttribute('fill', 'currentColor');
  let content: Element = out;
  const transform = fitTransform(root);
  if (transform) {
    const fit = document.createElementNS(SVG_NS, 'g');
    fit.setAttribute('transform', transform);
    content = document.createElementNS(SVG_NS, 'g');
    fit.appendChild(content);
    out.appendChild(fit);
  }
  // The input root's own presentation (a stroke icon's fill="none", say)
  // carries over on a group; the root itself is not a shape.
  const shapes = { count: 0 };
  const top = copy(root, document, 'g', shapes)!;
  if (top.attributes.length > 0) content.appendChild(top);
  else while (top.firstChild) content.appendChild(top.firstChild);
  if (shapes.count === 0) {
    throw fail('svg_empty', 'Supply visible path/rect/circle geometry or use a library icon; text icons are not supported.');
  }
  const serialised = new XMLSerializer().serializeToString(out);
  if (utf8Bytes(serialised) > MAX_SVG_BYTES) {
    throw fail('svg_size', 'Simplify the SVG or use a library icon; sanitized SVG must fit in 4 KiB.');
  }
  return serialised;
}
