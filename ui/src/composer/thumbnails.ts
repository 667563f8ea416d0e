// Thumbnails of local images, read by the native side at a maximum size. Ready
// results are kept (64, least recently used dropped first) per conversation,
// size and path; identical requests in flight share one read. Images the
// agent produced lie outside the attachment folder, so a path the active
// conversation's tool results or questions name is sent along as one the
// reader may open.
import { useEffect, useState } from 'react';
import type { ConversationEvent } from '../conversation/model';
import { asObject, isObject, text } from '../conversation/values';
import { readLocalImageThumbnail } from '../foundation/native';
import { workspaceApi } from '../stores/workspace';

export const DEFAULT_THUMBNAIL_SIZE = 256;
export const THUMBNAILS_KEPT = 64;
const UNAVAILABLE = 'thumbnail unavailable';

export interface Thumbnail {
  dataUrl: string;
  width: number;
  height: number;
}

const ready = new Map<string, Thumbnail>();
const reading = new Map<string, Promise<Thumbnail>>();

const IMAGE_PATH = /^(\/|[A-Za-z]:[\\/]|\\\\).*\.(png|jpe?g|webp|gif)$/i;
const PATH_KEYS = new Set(['pngPath', 'sheetPath', 'path']);
const SEARCH_DEPTH = 5;

function collectImagePaths(value: unknown, depth: number, into: Set<string>): void {
  if (depth > SEARCH_DEPTH) return;
  if (Array.isArray(value)) {
    for (const item of value) collectImagePaths(item, depth + 1, into);
    return;
  }
  if (!isObject(value)) return;
  for (const [key, item] of Object.entries(value)) {
    if (PATH_KEYS.has(key) && typeof item === 'string' && IMAGE_PATH.test(item)) into.add(item);
    else collectImagePaths(item, depth + 1, into);
  }
}

const pathsByEvents = new WeakMap<readonly ConversationEvent[], Set<string>>();

// Image paths the conversation's finished tool calls and questions name.
export function conversationImagePaths(events: readonly ConversationEvent[]): Set<string> {
  const known = pathsByEvents.get(events);
  if (known) return known;
  const paths = new Set<string>();
  for (const event of events) {
    if (event.type === 'tool.completed') collectImagePaths(event.result, 0, paths);
    if (event.type === 'user_input.requested') {
      const images = asObject(event.request)?.images;
      for (const image of Array.isArray(images) ? images : []) if (typeof image === 'string') paths.add(image);
    }
  }
  pathsByEvents.set(events, paths);
  return paths;
}

function activeFacts() {
  const members = workspaceApi.getState();
  const status = members.runtimeStatus;
  const projectDirectory = text(status.projectDirectory) ?? text(asObject(status.project)?.projectDirectory);
  return { conversationId: members.activeSessionId, events: members.state.events, projectDirectory };
}

const keyOf = (conversationId: string, maxSize: number, path: string) => JSON.stringify([conversationId, maxSize, path]);

function keep(key: string, thumbnail: Thumbnail): void {
  ready.delete(key);
  ready.set(key, thumbnail);
  while (ready.size > THUMBNAILS_KEPT) ready.delete(ready.keys().next().value as string);
}

// The kept thumbnail, now, without reading (and marked as just used).
export function cachedThumbnail(path: string, maxSize = DEFAULT_THUMBNAIL_SIZE): Thumbnail | undefined {
  const key = keyOf(workspaceApi.getState().activeSessionId, maxSize, path);
  const found = ready.get(key);
  if (found) keep(key, found);
  return found;
}

export function loadThumbnail(path: string, maxSize = DEFAULT_THUMBNAIL_SIZE): Promise<Thumbnail> {
  const { conversationId, events, projectDirectory } = activeFacts();
  const key = keyOf(conversationId, maxSize, path);
  const found = ready.get(key);
  if (found) {
    keep(key, found);
    return Promise.resolve(found);
  }
  const running = reading.get(key);
  if (running) return running;
  const read = (async () => {
    const answer = asObject(
      await readLocalImageThumbnail({
        path,
        maxSize,
        ...(projectDirectory ? { aeProjectDirectory: projectDirectory } : {}),
        sessionImagePaths: conversationImagePaths(events).has(path) ? [path] : [],
      }),
    );
    const dataUrl = answer?.ok === true && typeof answer.dataUrl === 'string' && answer.dataUrl.startsWith('data:') ? answer.dataUrl : undefined;
    if (!dataUrl) throw new Error(UNAVAILABLE);
    const thumbnail = { dataUrl, width: Number(answer?.width) || 0, height: Number(answer?.height) || 0 };
    keep(key, thumbnail);
    return thumbnail;
  })().finally(() => reading.delete(key));
  reading.set(key, read);
  return read;
}

// For tests: forget every kept thumbnail.
export function clearThumbnails(): void {
  ready.clear();
  reading.clear();
}

export type ThumbnailState =
  | { status: 'loading' }
  | ({ status: 'ready' } & Thumbnail)
  | { status: 'failed'; error: string };

// The thumbnail of `path` for a view; nothing is read without a path.
export function useThumbnail(path: string | undefined, maxSize = DEFAULT_THUMBNAIL_SIZE): ThumbnailState {
  const initial = (): ThumbnailState => {
    const found = path ? cachedThumbnail(path, maxSize) : undefined;
    return found ? { status: 'ready', ...found } : { status: 'loading' };
  };
  const [state, setState] = useState<ThumbnailState>(initial);
  useEffect(() => {
    if (!path) return;
    let current = true;
    const found = cachedThumbnail(path, maxSize);
    setState(found ? { status: 'ready', ...found } : { status: 'loading' });
    if (!found) {
      loadThumbnail(path, maxSize).then(
        (thumbnail) => current && setState({ status: 'ready', ...thumbnail }),
        (error: unknown) => current && setState({ status: 'failed', error: error instanceof Error ? error.message : String(error) }),
      );
    }
    return () => {
      current = false;
    };
  }, [path, maxSize]);
  return state;
}
