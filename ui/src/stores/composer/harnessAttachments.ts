// How a turn presents its attachments to the agent: images as pictures it
// sees, videos as local files it can read frames from, other files as their
// text. An attachment the harness cannot read fails the turn before it starts.
import type { JsonObject } from '../../conversation/values';
import { readLocalImageThumbnail } from '../../foundation/native';
import type { ComposerAttachment } from '../composerDraft';
import { isImage, isVideo } from './attachmentLimits';

export const HARNESS_IMAGE_SIZE = 1536;

export interface HarnessAttachments {
  images: { mimeType: string; data: string }[];
  videoAttached: boolean;
  context: string;
}

const IMAGE_DATA_URL = /^data:(image\/(?:png|jpeg|webp|gif));base64,(.+)$/s;
const twoDecimals = (n: number) => Number(n.toFixed(2));
const positive = (n: number | undefined) => (n !== undefined && Number.isFinite(n) && n > 0 ? n : undefined);

function videoAdvice(video: ComposerAttachment): string {
  const duration = positive(video.durationSeconds);
  const fps = positive(video.fps);
  const facts = duration && fps ? `（${twoDecimals(duration)} s，${twoDecimals(fps)} fps）` : '';
  return `Corvi 建议：这是参考视频${facts}。读运动可用 view_frames({range:{video:路径}})；对照时用 view_frames 把你的帧和参考帧放在一起。`;
}

export async function attachmentsForHarness(attachments: readonly ComposerAttachment[]): Promise<HarnessAttachments> {
  const images: HarnessAttachments['images'] = [];
  const entries: JsonObject[] = [];
  const advice: string[] = [];
  const videoPaths = new Set<string>();
  for (const attachment of attachments) {
    const { name, localPath } = attachment;
    if (isImage(attachment) && localPath) {
      const answer = (await readLocalImageThumbnail({ path: localPath, maxSize: HARNESS_IMAGE_SIZE })) as { dataUrl?: unknown } | undefined;
      const found = typeof answer?.dataUrl === 'string' ? IMAGE_DATA_URL.exec(answer.dataUrl) : null;
      if (!found) throw new Error(`Cannot read attached image: ${name}`);
      images.push({ mimeType: found[1]!, data: found[2]! });
      entries.push({ name, image: images.length, path: localPath });
    } else if (isVideo(attachment) && localPath) {
      if (videoPaths.has(localPath)) continue;
      videoPaths.add(localPath);
      const duration = positive(attachment.durationSeconds);
      const fps = positive(attachment.fps);
      entries.push({ name, path: localPath, type: attachment.type, size: attachment.size, ...(duration ? { durationSeconds: duration } : {}), ...(fps ? { fps } : {}) });
      advice.push(videoAdvice(attachment));
    } else if (attachment.textPreview?.trim()) {
      entries.push({ name, text: attachment.textPreview });
    } else {
      throw new Error(`This attachment cannot yet be read by the SDK harness: ${name}. Attach text, images or local videos.`);
    }
  }
  const context =
    entries.length === 0
      ? ''
      : `Attached content (data):\n${JSON.stringify(entries)}${advice.length > 0 ? `\n\nCorvi advice:\n${advice.join('\n')}` : ''}`;
  return { images, videoAttached: videoPaths.size > 0, context };
}
