// The image codec of the page and of its worker: createImageBitmap to decode,
// an OffscreenCanvas (or the page's canvas) to draw and encode. Every bitmap
// and drawing surface is released after use.
import type { ImageCodec } from './imageShrink';

type Surface = OffscreenCanvas | HTMLCanvasElement;

function surface(width: number, height: number): Surface {
  if (typeof OffscreenCanvas !== 'undefined') return new OffscreenCanvas(width, height);
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  return canvas;
}

function encoded(canvas: Surface, type: string, quality: number | undefined): Promise<Blob | null> {
  if ('convertToBlob' in canvas) return canvas.convertToBlob({ type, quality });
  return new Promise((resolve) => canvas.toBlob(resolve, type, quality));
}

function anyTransparent(pixels: Uint8ClampedArray): boolean {
  for (let at = 3; at < pixels.length; at += 4) if (pixels[at]! < 255) return true;
  return false;
}

export const canvasCodec: ImageCodec<ImageBitmap> = {
  async decode(blob) {
    const image = await createImageBitmap(blob);
    return { image, width: image.width, height: image.height };
  },
  async encode(image, width, height, type, quality, checkAlpha) {
    const canvas = surface(width, height);
    try {
      const context = canvas.getContext('2d') as OffscreenCanvasRenderingContext2D | CanvasRenderingContext2D | null;
      if (!context) throw new Error('Canvas unavailable');
      if (type === 'image/jpeg') {
        context.fillStyle = '#ffffff';
        context.fillRect(0, 0, width, height);
      }
      context.drawImage(image, 0, 0, width, height);
      const transparent = checkAlpha ? anyTransparent(context.getImageData(0, 0, width, height).data) : undefined;
      return { blob: await encoded(canvas, type, quality), transparent };
    } finally {
      canvas.width = 0;
      canvas.height = 0;
    }
  },
  release(image) {
    image.close();
  },
};
