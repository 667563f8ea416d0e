// Shrinking an image under a byte limit: the longest side stepped down from
// 4096 to 1024 px, PNG first for a PNG source, then JPEG at 0.9 and 0.8 drawn
// on white. The decoding and encoding are a codec's, so the same steps run on
// a canvas in a worker, on the page's canvas, or on a stand-in in tests.
import { isShrinkable } from './attachmentLimits';

export interface ImageCodec<Image = unknown> {
  // Fails for anything it cannot decode.
  decode(blob: Blob): Promise<{ image: Image; width: number; height: number }>;
  // The image drawn at width × height (on white for JPEG) and encoded; with
  // `checkAlpha` also whether any drawn pixel is less than opaque.
  encode(
    image: Image,
    width: number,
    height: number,
    type: 'image/png' | 'image/jpeg',
    quality: number | undefined,
    checkAlpha: boolean,
  ): Promise<{ blob: Blob | null; transparent?: boolean }>;
  release(image: Image): void;
}

export type ShrinkResult =
  | { ok: true; file: File; transparencyRemoved: boolean }
  | { ok: false; reason: 'decode_failed' | 'too_large'; message?: string };

const LONGEST_SIDES = [4096, 3072, 2048, 1536, 1024];

const renamed = (name: string, type: string) => {
  const dot = name.lastIndexOf('.');
  return `${dot > 0 ? name.slice(0, dot) : name}${type === 'image/png' ? '.png' : '.jpg'}`;
};

export async function shrinkImage(file: File, limit: number, codec: ImageCodec): Promise<ShrinkResult> {
  if (file.size <= limit || !isShrinkable(file.type)) return { ok: true, file, transparencyRemoved: false };
  let decoded: Awaited<ReturnType<ImageCodec['decode']>> | undefined;
  try {
    decoded = await codec.decode(file);
    const { image, width, height } = decoded;
    const longest = Math.max(width, height);
    if (!(width > 0) || !(height > 0) || !Number.isFinite(longest)) return { ok: false, reason: 'decode_failed' };
    const sizes = [...new Set(LONGEST_SIDES.map((side) => Math.min(side, longest)))];
    const types = file.type === 'image/png' ? (['image/png', 'image/jpeg'] as const) : (['image/jpeg'] as const);
    let transparent = false;
    let alphaChecked = false;
    for (const type of types) {
      for (const side of sizes) {
        const w = Math.max(1, Math.round((width * side) / longest));
        const h = Math.max(1, Math.round((height * side) / longest));
        for (const quality of type === 'image/png' ? [undefined] : [0.9, 0.8]) {
          const checkAlpha = type === 'image/png' && !alphaChecked;
          const encoded = await codec.encode(image, w, h, type, quality, checkAlpha);
          if (checkAlpha) {
            alphaChecked = true;
            transparent = encoded.transparent === true;
          }
          const blob = encoded.blob;
          if (!blob) throw new Error('Image encoding failed');
          if (blob.size > 0 && blob.size <= limit && blob.type === type) {
            const result = new File([blob], renamed(file.name, type), { type, lastModified: file.lastModified });
            return { ok: true, file: result, transparencyRemoved: transparent && type === 'image/jpeg' };
          }
        }
      }
    }
    return { ok: false, reason: 'too_large' };
  } catch (error) {
    return { ok: false, reason: 'decode_failed', message: error instanceof Error ? error.message : String(error) };
  } finally {
    if (decoded) codec.release(decoded.image);
  }
}
