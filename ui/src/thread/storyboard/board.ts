// The storyboard a question carries, and the small sums its card and viewer
// share: texts in Chinese, the preview image, durations, zoom and names.
import { translate, type TextValues } from '../../foundation/locale';
import { storyboardMessage } from '../userText';

export interface StoryboardPreview {
  directory: string;
  title: string;
  planHash: string;
  image: string;
  format: 'svg' | 'jpeg' | 'png';
  stage?: 'line-art' | 'styleframe';
  detailLevel?: 'rough' | 'standard' | 'detailed';
  comp?: { width: number; height: number; fps: number; durationFrames: number };
  palette?: string[];
  beats?: { start: number; end: number; action: string }[];
  elements?: { role: 'TITLE' | 'MEDIA' | 'RIG'; name: string }[];
  keyShots?: { imagePath: string; description: string; aeReconstruction?: { effect: string; implementation: string }[] }[];
}

export type StoryboardStatus = 'pending' | 'confirmed' | 'revised' | 'superseded';

// Storyboard views speak Chinese whatever the interface language.
export const zh = (key: string, values?: TextValues) => translate('zh-CN', key, values);

export const DETAIL_WORDS = { rough: '简略', standard: '标准', detailed: '详细' } as const;
export const stageWord = (stage: StoryboardPreview['stage']) =>
  stage === 'line-art' ? '线稿分镜' : stage === 'styleframe' ? '风格定稿' : zh('thread.storyboard.label');

export const isStaged = (preview: StoryboardPreview) => preview.stage !== undefined;

export function inlineImageAddress(preview: Pick<StoryboardPreview, 'image' | 'format'>): string | undefined {
  if (!preview.image) return undefined;
  return preview.format === 'svg'
    ? `data:image/svg+xml;charset=utf-8,${encodeURIComponent(preview.image)}`
    : `data:image/${preview.format};base64,${preview.image}`;
}

// 150 frames at 30 fps is "5", 149 at 24 is "6.2".
export const durationText = (frames: number, fps: number) => String(Math.round((frames / fps) * 10) / 10);

export function metaLine(preview: StoryboardPreview): string | undefined {
  const comp = preview.comp;
  if (!comp) return undefined;
  return zh('thread.storyboard.meta', {
    seconds: durationText(comp.durationFrames, comp.fps),
    width: comp.width,
    height: comp.height,
    fps: comp.fps,
    count: preview.beats?.length ?? 0,
  });
}

export const beatSeconds = (frames: number, fps: number) => (frames / fps).toFixed(1);

// What the user answered: a revision's feedback, a confirmation, or the answer itself.
const REVISE = 'Revise storyboard: ';
export function answerText(answer: string): string {
  if (answer.startsWith('Confirm storyboard')) return zh('thread.storyboard.confirmationMessage');
  if (!answer.startsWith(REVISE)) return answer;
  const message = storyboardMessage(answer);
  return message?.kind === 'revision' ? message.feedback : answer.slice(REVISE.length);
}

export const copyPath = (preview: StoryboardPreview) => (isStaged(preview) ? `${preview.directory}/storyboard.html` : preview.directory);

export const ELEMENT_ROLES = ['TITLE', 'MEDIA', 'RIG'] as const;
export const elementName = (name: string) => name.replace(/^(?:(?:TITLE|MEDIA|RIG)_)+/i, '');

export interface Size {
  width: number;
  height: number;
}

export const MIN_ZOOM = 0.1;
export const MAX_ZOOM = 8;
export const ZOOM_STEP = 1.25;
export const DEFAULT_NATURAL: Size = { width: 1200, height: 900 };
export const DEFAULT_VIEWPORT: Size = { width: 800, height: 600 };
const GUTTER = 32;

export const clampZoom = (zoom: number) => Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, zoom));

// The largest zoom (at most 1) that shows the whole content inside the viewport's gutter.
export function fitScale(natural: Size, viewport: Size): number {
  const width = Math.max(1, viewport.width - GUTTER) / natural.width;
  const height = Math.max(1, viewport.height - GUTTER) / natural.height;
  return clampZoom(Math.min(1, width, height));
}

// Control (or Command) and the wheel zoom smoothly around the current zoom.
export const wheelZoom = (zoom: number, deltaY: number) => clampZoom(zoom * Math.exp(-0.01 * deltaY));

export const contentSize = (natural: Size, zoom: number): Size => ({
  width: natural.width * zoom + GUTTER,
  height: natural.height * zoom + GUTTER,
});
