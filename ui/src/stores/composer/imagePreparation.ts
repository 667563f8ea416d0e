// Where an image is shrunk: in a worker where the browser has one with an
// OffscreenCanvas, else on the page's canvas. Tests put a codec of their own
// in place.
import { canvasCodec } from './canvasCodec';
import { type ImageCodec, type ShrinkResult, shrinkImage } from './imageShrink';

function inWorker(file: File, limit: number): Promise<ShrinkResult> {
  return new Promise((resolve, reject) => {
    const worker = new Worker(new URL('./imageWorker.ts', import.meta.url), { type: 'module' });
    const done = () => worker.terminate();
    worker.onmessage = (event: MessageEvent<ShrinkResult>) => {
      done();
      resolve(event.data);
    };
    worker.onerror = (event) => {
      done();
      event.preventDefault();
      reject(new Error(event.message || 'image worker failed'));
    };
    worker.postMessage({ file, limit });
  });
}

const workerAvailable = () => typeof Worker !== 'undefined' && typeof OffscreenCanvas !== 'undefined';

export const imagePreparation = {
  // Set by tests: the codec the page uses instead of its canvas.
  codec: undefined as ImageCodec | undefined,
  async shrink(file: File, limit: number): Promise<ShrinkResult> {
    if (imagePreparation.codec) return shrinkImage(file, limit, imagePreparation.codec);
    if (workerAvailable()) {
      try {
        return await inWorker(file, limit);
      } catch {
        // A page that cannot start the worker shrinks on its own canvas.
      }
    }
    return shrinkImage(file, limit, canvasCodec as ImageCodec);
  },
};
