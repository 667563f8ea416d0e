// Image and 3D jobs, direct uploads and local media.
import { callBackendCommand, callCommand, isDesktopHost, listenWindowEvent, type Unlisten } from '../commands';
import type { BackendCommandConfig } from '../connection';
import { requireHost, whenHost } from './host';

type Config = BackendCommandConfig;
type Request = Record<string, unknown>;

export const createImageJob = (config: Config, request: Request) =>
  whenHost(() => callBackendCommand('backend_create_image_job', { config, request }));
export const getImageJob = (config: Config, request: Request) =>
  whenHost(() => callBackendCommand('backend_get_image_job', { config, request }));
export const downloadImageJobResult = (config: Config, request: Request) =>
  whenHost(() => callBackendCommand('backend_download_image_job_result', { config, request }));
export const designImagePrompt = (config: Config, request: Request) =>
  whenHost(() => callBackendCommand('backend_design_image_prompt', { config, request }));
export const imageLibrarySettings = (config: Config, settings?: Request) =>
  whenHost(() => callBackendCommand('backend_image_library_settings', { config, settings }));
export const rejectImageReuse = (config: Config, request: Request) =>
  requireHost('Corvi Desktop is required', () => callBackendCommand('backend_reject_image_reuse', { config, request }));

export const create3dJob = (config: Config, request: Request) =>
  whenHost(() => callBackendCommand('backend_create_3d_job', { config, request }));
export const get3dJob = (config: Config, request: Request) =>
  whenHost(() => callBackendCommand('backend_get_3d_job', { config, request }));
export const download3dJobResult = (config: Config, request: Request) =>
  whenHost(() => callBackendCommand('backend_download_3d_job_result', { config, request }));

export const uploadAttachmentDirect = (config: Config, request: Request) =>
  whenHost(() => callBackendCommand('backend_upload_attachment_direct', { config, request }));

export const readLocalImageThumbnail = (request: Request) =>
  whenHost(() => callCommand('read_local_image_thumbnail', { request }));
export const readLocalImageReference = (request: Request) =>
  whenHost(() => callCommand('read_local_image_reference', { request }));
export const readLocalVideoInfo = async (path: string, attachmentPaths: string[] = []) =>
  (await whenHost(() => callCommand('read_local_video_info', { path, attachmentPaths }))) ?? undefined;
export const openStoryboard = (directory: string) => callCommand('open_storyboard', { directory });
export const readStoryboard = (directory: string, imagePaths: string[] = []) =>
  callCommand('read_storyboard', { directory, imagePaths });

export interface AttachmentUploadProgress {
  attachmentId?: string | null;
  localPath?: string;
  sentBytes?: number;
  totalBytes?: number;
}

export const ATTACHMENT_UPLOAD_PROGRESS = 'corvi-attachment-upload-progress';

// The host's news while it sends an attachment; nothing outside the desktop host.
export async function onAttachmentUploadProgress(handler: (progress: AttachmentUploadProgress) => void): Promise<Unlisten> {
  if (!isDesktopHost()) return () => {};
  return listenWindowEvent<AttachmentUploadProgress | null>(ATTACHMENT_UPLOAD_PROGRESS, ({ payload }) => {
    if (payload && typeof payload === 'object') handler(payload);
  });
}
