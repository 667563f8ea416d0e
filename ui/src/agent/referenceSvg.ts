// Turns a reference SVG into PNG bytes for the image service. Only a
// standalone, static drawing is drawn: anything that could run or reach out
// is refused before the browser sees it.
const SVG_NS = 'http://www.w3.org/2000/svg';
const MAX_SIDE = 4096;
export const DECODE_LIMIT_MS = 15_000;

const REFUSED = 'Reference SVG must be standalone and static, without scripts or external resources.';
const ACTIVE = [
  /<!|<\?/,
  /<\s*(?:[\w.-]+:)?(?:(?:script|foreignobject|image|use|style|set)(?![\w.:-])|animate)/i,
  /\bon\w*\s*=/i,
  /\b(?:href|src)\s*=/i,
  /url\s*\(/i,
  /@import/i,
];

function checkedSvg(bytes: Uint8Array): string {
  let source: string;
  try {
    source = new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    throw new Error(REFUSED);
  }
  source = source.replace(/^\uFEFF?\s*<\?xml[^>]*\?>/, '');
  const document = new DOMParser().parseFromString(source, 'image/svg+xml');
  const root = document.documentElement;
  const valid =
    root && document.getElementsByTagName('parsererror').length === 0 && root.localName === 'svg' && root.namespaceURI === SVG_NS;
  if (!valid || ACTIVE.some((pattern) => pattern.test(source))) throw new Error(REFUSED);
  return source;
}

function loadImage(url: string): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const image = new Image();
    const timer = setTimeout(() => reject(new Error('SVG decoding timed out.')), DECODE_LIMIT_MS);
    image.onload = () => {
      clearTimeout(timer);
      resolve(image);
    };
    image.onerror = () => {
      clearTimeout(timer);
      reject(new Error('Could not decode reference SVG.'));
    };
    image.src = url;
  });
}

function encodePng(canvas: HTMLCanvasElement): Promise<Uint8Array> {
  return new Promise((resolve, reject) => {
    canvas.toBlob((blob) => {
      if (!blob) reject(new Error('Could not encode reference PNG.'));
      else blob.arrayBuffer().then((buffer) => resolve(new Uint8Array(buffer)), () => reject(new Error('Could not encode reference PNG.')));
    }, 'image/png');
  });
}

export async function rasteriseReferenceSvg(bytes: Uint8Array): Promise<Uint8Array> {
  const source = checkedSvg(bytes);
  const url = URL.createObjectURL(new Blob([source], { type: 'image/svg+xml' }));
  try {
    const image = await loadImage(url);
    const { naturalWidth: width, naturalHeight: height } = image;
    if (!width || !height) throw new Error('Reference SVG has no image dimensions.');
    const scale = Math.min(1, MAX_SIDE / Math.max(width, height));
    const canvas = document.createElement('canvas');
    canvas.width = Math.max(1, Math.round(width * scale));
    canvas.height = Math.max(1, Math.round(height * scale));
    const context = canvas.getContext('2d');
    if (!context) throw new Error('Image rasterization is unavailable.');
    context.drawImage(image, 0, 0, canvas.width, canvas.height);
    return await encodePng(canvas);
  } finally {
    URL.revokeObjectURL(url);
  }
}
