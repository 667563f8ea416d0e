// One subscription to the host's upload progress for every status ring on
// the page, each ring listening for its own local copy.
import { onAttachmentUploadProgress, type AttachmentUploadProgress } from '../foundation/native';

type Listener = (fraction: number) => void;

const listeners = new Map<string, Set<Listener>>();
let subscribed = false;

// The share of the file sent, from a valid event: finite numbers, total above 0, sent not negative.
export function progressFraction(progress: AttachmentUploadProgress): number | undefined {
  const { sentBytes: sent, totalBytes: total } = progress;
  if (typeof sent !== 'number' || typeof total !== 'number' || !Number.isFinite(sent) || !Number.isFinite(total)) return undefined;
  if (total <= 0 || sent < 0) return undefined;
  return Math.min(1, sent / total);
}

function deliver(progress: AttachmentUploadProgress): void {
  const fraction = progressFraction(progress);
  const wanting = typeof progress.localPath === 'string' ? listeners.get(progress.localPath) : undefined;
  if (fraction === undefined || !wanting) return;
  for (const listener of wanting) listener(fraction);
}

export function listenUploadProgress(localPath: string, listener: Listener): () => void {
  if (!subscribed) {
    subscribed = true;
    onAttachmentUploadProgress(deliver).catch(() => {
      subscribed = false;
    });
  }
  const set = listeners.get(localPath) ?? new Set();
  set.add(listener);
  listeners.set(localPath, set);
  return () => {
    set.delete(listener);
    if (set.size === 0) listeners.delete(localPath);
  };
}
