// Shrinks one image off the page's thread.
import { canvasCodec } from '../stores/composer/canvasCodec';
import { shrinkImage } from '../stores/composer/imageShrink';

self.onmessage = async (event: MessageEvent<{ file: File; limit: number }>) => {
  const { file, limit } = event.data;
  self.postMessage(await shrinkImage(file, limit, canvasCodec));
};
