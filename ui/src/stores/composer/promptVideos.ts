// Local videos named in the prompt text become attachments the agent can
// read: quoted or bare absolute paths ending in a video extension, checked by
// the host, at most two.
import { asObject } from '../../conversation/values';
import { readLocalVideoInfo } from '../../foundation/native';
import type { ComposerAttachment } from '../composerDraft';
import { isVideo } from './attachmentLimits';

export const PROMPT_VIDEOS_TAKEN = 2;

const EXTENSION = String.raw`\.(?:mp4|mov|m4v|webm|avi|mkv)`;
const QUOTED = [
  new RegExp(String.raw`"([^"\n]*${EXTENSION})"`, 'gi'),
  new RegExp(String.raw`'([^'\n]*${EXTENSION})'`, 'gi'),
  new RegExp(String.raw`“([^”\n]*${EXTENSION})”`, 'gi'),
  new RegExp(String.raw`‘([^’\n]*${EXTENSION})’`, 'gi'),
];
// Not after a word character, ".", ":", "/", "\" or "-"; not followed by a letter, digit or "_".
const BARE = new RegExp(String.raw`(?<![\w.:/\\-])((?:/|[A-Za-z]:[\\/]|\\\\)[^\s"'“”‘’]*?${EXTENSION})(?![A-Za-z0-9_])`, 'gi');
const ABSOLUTE = /^(?:\/|[A-Za-z]:[\\/]|\\\\)/;

// The absolute video paths the text names, each once, in order of appearance.
export function promptVideoCandidates(prompt: string): string[] {
  const found: { at: number; path: string }[] = [];
  for (const pattern of [...QUOTED, BARE]) {
    for (const match of prompt.matchAll(pattern)) found.push({ at: match.index, path: match[1]! });
  }
  const paths = found.sort((a, b) => a.at - b.at).map((item) => item.path.trim());
  return [...new Set(paths.filter((path) => ABSOLUTE.test(path)))];
}

const positive = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : undefined);

// The list with the named videos marked or added; videos with the same local
// path are kept once. Any failure adds none.
export async function addPromptVideos(attachments: ComposerAttachment[], prompt: string): Promise<ComposerAttachment[]> {
  const candidates = promptVideoCandidates(prompt);
  if (candidates.length === 0) return attachments;
  const videoPaths = attachments.filter((item) => isVideo(item) && item.localPath).map((item) => item.localPath!);
  let found: { path: string; facts: Record<string, unknown> }[] = [];
  try {
    for (const path of candidates) {
      if (found.length >= PROMPT_VIDEOS_TAKEN) break;
      const facts = asObject(await readLocalVideoInfo(path, videoPaths));
      if (facts) found.push({ path, facts });
    }
  } catch {
    found = [];
  }
  let list = [...attachments];
  for (const { path, facts } of found) {
    const matching = typeof facts.matchingPath === 'string' ? facts.matchingPath : undefined;
    const known = list.find((item) => isVideo(item) && item.localPath && (item.localPath === path || item.localPath === matching));
    if (known) {
      list = list.map((item) => (item === known ? { ...item, mentionedInPrompt: path } : item));
      continue;
    }
    const durationSeconds = positive(facts.durationSeconds);
    const fps = positive(facts.fps);
    list.push({
      id: crypto.randomUUID(),
      name: typeof facts.name === 'string' ? facts.name : (path.split(/[\\/]/).pop() ?? path),
      type: typeof facts.type === 'string' ? facts.type : 'video/mp4',
      size: positive(facts.size) ?? 0,
      ...(durationSeconds ? { durationSeconds } : {}),
      ...(fps ? { fps } : {}),
      localPath: path,
      mentionedInPrompt: path,
      source: 'message',
      uploadStatus: 'pending',
    });
  }
  const seen = new Set<string>();
  return list.filter((item) => {
    if (!isVideo(item) || !item.localPath) return true;
    if (seen.has(item.localPath)) return false;
    seen.add(item.localPath);
    return true;
  });
}

// Known videos get their duration and frame rate when missing (failures ignored).
export async function fillVideoFacts(attachments: ComposerAttachment[]): Promise<ComposerAttachment[]> {
  return Promise.all(
    attachments.map(async (item) => {
      if (!isVideo(item) || !item.localPath || (item.durationSeconds && item.fps)) return item;
      try {
        const facts = asObject(await readLocalVideoInfo(item.localPath, []));
        const durationSeconds = item.durationSeconds ?? positive(facts?.durationSeconds);
        const fps = item.fps ?? positive(facts?.fps);
        return { ...item, ...(durationSeconds ? { durationSeconds } : {}), ...(fps ? { fps } : {}) };
      } catch {
        return item;
      }
    }),
  );
}
