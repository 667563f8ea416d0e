// Shrinks one image off the page's thread.
import { canvasCodec } from './canvasCodec';
import { shrinkImage } from './imageShrink';

self.onmessage = async (event: MessageEvent<{ file: File; limit: number }>) => {
  const { file, limit } = event.data;
  self.postMessage(await shrinkImage(file, limit, canvasCodec));
};
