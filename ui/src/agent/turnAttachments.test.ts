// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { turnPreparation } from './liveTurn';
import { createFakeHost } from '../fake-bridge/fakeHost';
import { APP_COMMANDS, removeFakeBridge } from '../test/fakeBridge';
import type { ComposerAttachment } from '../stores/composerDraft';

afterEach(removeFakeBridge);

function host(dataUrl = 'data:image/png;base64,iVBO') {
  const fake = createFakeHost(APP_COMMANDS);
  fake.handle('read_local_image_thumbnail', () => ({ ok: true, dataUrl }));
  window.__CORVI_BRIDGE__ = fake.bridge;
  return fake;
}

const attachment = (fields: Partial<ComposerAttachment>): ComposerAttachment => ({ id: 'i', name: 'n', type: 'file', size: 1, ...fields });

describe('attachments of a turn', () => {
  it('gives images as pictures, videos once each with advice, files as text', async () => {
    const fake = host();
    const video = attachment({ name: 'take.mp4', type: 'video/mp4', size: 9, localPath: '/v/take.mp4', durationSeconds: 12.345, fps: 23.976 });
    const result = await turnPreparation.attachmentsForHarness([
      attachment({ name: 'shot.png', type: 'image/png', localPath: '/a/shot.png' }),
      video,
      { ...video, id: 'again' },
      attachment({ name: 'notes.txt', type: 'text/plain', textPreview: 'hello' }),
    ]);
    expect(fake.calls.find((call) => call.command === 'read_local_image_thumbnail')!.args).toEqual({ request: { path: '/a/shot.png', maxSize: 1536 } });
    expect(result.images).toEqual([{ mimeType: 'image/png', data: 'iVBO' }]);
    expect(result.videoAttached).toBe(true);
    expect(result.context).toBe(
      'Attached content (data):\n' +
        JSON.stringify([
          { name: 'shot.png', image: 1, path: '/a/shot.png' },
          { name: 'take.mp4', path: '/v/take.mp4', type: 'video/mp4', size: 9, durationSeconds: 12.345, fps: 23.976 },
          { name: 'notes.txt', text: 'hello' },
        ]) +
        '\n\nCorvi advice:\nCorvi 建议：这是参考视频（12.35 s，23.98 fps）。读运动可用 view_frames({range:{video:路径}})；对照时用 view_frames 把你的帧和参考帧放在一起。',
    );
  });

  it('is empty without attachments', async () => {
    expect(await turnPreparation.attachmentsForHarness([])).toEqual({ images: [], videoAttached: false, context: '' });
  });

  it.each([
    ['an attachment with neither a local copy nor a text preview', attachment({ name: 'data.bin' }), 'This attachment cannot yet be read by the SDK harness: data.bin. Attach text, images or local videos.'],
    ['an image the reader cannot give', attachment({ name: 'x.png', type: 'image/png', localPath: '/x.png' }), 'Cannot read attached image: x.png'],
  ])('fails the turn for %s', async (_name, item, message) => {
    host('data:text/plain;base64,AAAA');
    await expect(turnPreparation.attachmentsForHarness([item])).rejects.toThrow(message);
  });
});
