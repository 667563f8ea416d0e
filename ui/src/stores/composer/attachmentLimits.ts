// How many files a message may carry and how large each may be, from the
// server's app configuration, and the media types of local videos.
import { asObject, type JsonObject } from '../../conversation/values';

export const MIB = 1_048_576;

export interface AttachmentLimits {
  maxPerResponse: number;
  maxImageBytes: number;
  maxVideoBytes: number;
  maxFileBytes: number;
}

export const DEFAULT_LIMITS: AttachmentLimits = {
  maxPerResponse: 8,
  maxImageBytes: 10 * MIB,
  maxVideoBytes: 500 * MIB,
  maxFileBytes: 25 * MIB,
};

// What the native import takes per file, whatever the server allows.
export const IMPORT_MAX_BYTES = 25 * MIB;

export function attachmentLimits(config: JsonObject | undefined): AttachmentLimits {
  const given = asObject(config?.attachments) ?? {};
  const limit = (key: keyof AttachmentLimits) => {
    const value = given[key];
    return Number.isSafeInteger(value) && (value as number) > 0 ? (value as number) : DEFAULT_LIMITS[key];
  };
  return {
    maxPerResponse: limit('maxPerResponse'),
    maxImageBytes: limit('maxImageBytes'),
    maxVideoBytes: limit('maxVideoBytes'),
    maxFileBytes: limit('maxFileBytes'),
  };
}

export function attachmentsEnabled(config: JsonObject | undefined): boolean {
  const enabled = asObject(config?.attachments)?.enabled;
  if (typeof enabled === 'boolean') return enabled;
  return asObject(config?.features)?.responseAttachments !== false;
}

// "10 MB", "2.5 MB".
export function formatLimit(bytes: number): string {
  const megabytes = bytes / MIB;
  return `${Number.isInteger(megabytes) ? megabytes : megabytes.toFixed(1)} MB`;
}

export const limitFor = (limits: AttachmentLimits, type: string) =>
  type.startsWith('image/') ? limits.maxImageBytes : type.startsWith('video/') ? limits.maxVideoBytes : limits.maxFileBytes;

export const VIDEO_TYPES: Readonly<Record<string, string>> = {
  mp4: 'video/mp4',
  mov: 'video/quicktime',
  m4v: 'video/x-m4v',
  webm: 'video/webm',
  avi: 'video/x-msvideo',
  mkv: 'video/x-matroska',
};

export function videoTypeOf(name: string): string | undefined {
  const dot = name.lastIndexOf('.');
  return dot < 0 ? undefined : VIDEO_TYPES[name.slice(dot + 1).toLowerCase()];
}

export const isShrinkable = (type: string) => type.startsWith('image/') && type !== 'image/gif' && type !== 'image/svg+xml';

export const isVideo = (attachment: { type: string }) => attachment.type.startsWith('video/');
export const isImage = (attachment: { type: string }) => attachment.type.startsWith('image/');
