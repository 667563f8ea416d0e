// The media tools the interface runs as client jobs: image generation, image
// prompt design and 3D generation on the backend's media service. The
// interface only waits for a job: a time-out or a stop ends the wait, not the
// job, and every answer names the job so that the agent does not start the
// same generation twice.
import { isProviderCapacity, providerCapacityRecord } from '../conversation/failures';
import { failedAnswer, type ToolAnswer, type ToolFailure } from '../conversation/toolResults';
import { asObject, finite, isObject, type JsonObject, text } from '../conversation/values';
import { isBackendTimeout, isInsufficientCredits, toBackendCommandError } from '../foundation/backendError';
import type { BackendCommandConfig } from '../foundation/connection';
import { currentLocale } from '../foundation/locale';
import {
  create3dJob,
  createImageJob,
  deleteComposerAttachment,
  designImagePrompt,
  download3dJobResult,
  downloadImageJobResult,
  get3dJob,
  getImageJob,
  importComposerAttachments,
  readLocalImageReference,
  uploadAttachmentDirect,
} from '../foundation/native';
import type { ConversationEvent } from '../conversation/model';
import { rasteriseReferenceSvg } from './referenceSvg';
import type { ToolCall } from './toolRegistry';

export const MIN_POLL_MS = 1500;
export const IMAGE_DEADLINE_MS = 6 * 60_000;
export const MODEL_DEADLINE_MS = 12 * 60_000;
const MAX_3D_POLL_MS = 8000;
const DEFAULT_3D_POLL_MS = 2000;

export interface MediaContext {
  backendConfig?: BackendCommandConfig;
  localRunId?: string;
  signal?: AbortSignal;
  onUiEvent?: (event: ConversationEvent) => void;
  projectDirectory: () => Promise<string | undefined>;
}

// ---- shared pieces ------------------------------------------------------------------

class Cancelled extends Error {
  constructor() {
    super('cancelled');
    this.name = 'Cancelled';
  }
}

const checkAbort = (signal?: AbortSignal) => {
  if (signal?.aborted) throw new Cancelled();
};

// Waits `ms`, or ends at once with Cancelled when the signal fires.
function sleep(ms: number, signal?: AbortSignal): Promise<void> {
  checkAbort(signal);
  return new Promise((resolve, reject) => {
    const stop = () => {
      clearTimeout(timer);
      reject(new Cancelled());
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', stop);
      resolve();
    }, ms);
    signal?.addEventListener('abort', stop, { once: true });
  });
}

const safeId = (value: string) => value.replace(/[^A-Za-z0-9_-]/g, '');

export function clientJobId(localRunId: string | undefined, callId: string): string {
  const run = safeId(localRunId || 'run').slice(0, 12);
  return `${run}:${safeId(callId).slice(-40)}`.slice(0, 64);
}

const capacityFailure = (tool: string): ToolFailure => ({
  code: 'PROVIDER_CAPACITY_EXHAUSTED',
  message: providerCapacityRecord(currentLocale()).message,
  hint: `Wait until provider capacity returns, then call ${tool} again; do not retry immediately.`,
});

const completed = (call: ToolCall, summary: string, data: unknown): ToolAnswer => ({
  toolCallId: call.id,
  status: 'completed',
  output: { ok: true, toolName: call.name, summary, data },
});

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

// A command that answered nothing: the page runs outside the desktop host.
class Unavailable extends Error {}

// The answer of a required command; a missing one (no desktop host) throws.
async function required<T>(answer: Promise<T | undefined | null>, missing: string): Promise<JsonObject> {
  const value = await answer;
  if (value === undefined || value === null) throw new Unavailable(missing);
  return asObject(value) ?? {};
}

const IMAGE_SIZES = ['square', 'landscape_4_3', 'landscape_16_9', 'portrait_4_3', 'portrait_16_9'];
const imageSize = (value: unknown) => (typeof value === 'string' && IMAGE_SIZES.includes(value)) || isObject(value) ? value : undefined;
const nonEmptyTexts = (value: unknown) =>
  Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string' && item !== '') : [];

// ---- reference images -------------------------------------------------------------------

async function uploadOne(config: BackendCommandConfig, path: string, folder: string | undefined, signal?: AbortSignal): Promise<string> {
  checkAbort(signal);
  const read = asObject(await readLocalImageReference({ path, aeProjectDirectory: folder ?? null }));
  if (!read) throw new Error('Local image references require the Corvi desktop runtime.');
  let bytes: number[] = Array.isArray(read.bytes) ? (read.bytes as number[]) : [];
  let mimeType = String(read.mimeType ?? '');
  let filename = String(read.filename ?? '');
  if (mimeType === 'image/svg+xml') {
    bytes = Array.from(await rasteriseReferenceSvg(Uint8Array.from(bytes)));
    mimeType = 'image/png';
    filename = filename.replace(/\.svg$/i, '.png');
  }
  checkAbort(signal);
  const staged = await importComposerAttachments([{ id: crypto.randomUUID(), name: filename, mimeType, bytes, size: bytes.length }]);
  const localPath = text(asObject(staged?.[0])?.localPath);
  if (!localPath) throw new Error('Could not stage the reference image for upload.');
  try {
    checkAbort(signal);
    const uploaded = asObject(
      await uploadAttachmentDirect(config, { localPath, filename, mimeType, kind: 'image', purpose: 'responses_input' }),
    );
    const id = text(asObject(uploaded?.attachment)?.id);
    if (!uploaded?.ok || !id) throw new Error('Reference image upload did not complete.');
    return id;
  } finally {
    await deleteComposerAttachment(localPath).catch(() => {});
  }
}

export async function uploadReferencePaths(
  config: BackendCommandConfig,
  paths: string[],
  projectFolder: string | undefined,
  signal?: AbortSignal,
): Promise<string[]> {
  const ids: string[] = [];
  for (const path of new Set(paths)) ids.push(await uploadOne(config, path, projectFolder, signal));
  checkAbort(signal);
  return ids;
}

// ---- generate_image --------------------------------------------------------------------

const STANDARD_IMAGE_HINT =
  'Call generate_image with a shorter prompt and mode:"standard"; use referenceAttachmentIds or referencePaths for visual details. If the image service rejected this prompt, rephrase it or tell the user.';
const IMAGE_UNAVAILABLE = 'Image generation is only available inside the Corvi desktop runtime.';

function imageArgumentFailure(args: JsonObject): ToolFailure | undefined {
  if (typeof args.prompt !== 'string' || !args.prompt.trim()) {
    return { code: 'IMAGE_GENERATION_FAILED', message: 'generate_image requires a non-empty prompt.', hint: 'Call generate_image again with a descriptive prompt.' };
  }
  const reuse = args.reuse;
  const validReuse =
    reuse === undefined ||
    (isObject(reuse) &&
      typeof reuse.allow === 'boolean' &&
      (reuse.fresh === undefined || typeof reuse.fresh === 'boolean') &&
      (reuse.excludeItemIds === undefined ||
        (Array.isArray(reuse.excludeItemIds) &&
          reuse.excludeItemIds.length <= 100 &&
          reuse.excludeItemIds.every((id) => typeof id === 'string' && id.trim() !== '' && id.length <= 128))));
  if (!validReuse) {
    return {
      code: 'INVALID_TOOL_ARGUMENTS',
      message: 'Invalid image reuse options.',
      hint: 'Use boolean allow/fresh and at most 100 non-empty excludeItemIds (128 characters each).',
    };
  }
  const paths = args.referencePaths;
  if (paths !== undefined && !(Array.isArray(paths) && paths.length <= 8 && paths.every((path) => typeof path === 'string' && path.trim() !== ''))) {
    return {
      code: 'INVALID_TOOL_ARGUMENTS',
      message: 'referencePaths must be an array of up to 8 non-empty absolute image paths.',
      hint: 'Call generate_image with at most 8 absolute image paths in referencePaths.',
    };
  }
  const mode = args.mode ?? 'standard';
  const flag = (value: unknown) => value === undefined || typeof value === 'boolean';
  const reason = args.modeReason;
  const validMode =
    (mode === 'standard' || mode === 'hard') &&
    flag(args.transparent) &&
    flag(args.verbose) &&
    (reason === undefined || typeof reason === 'string') &&
    (mode !== 'hard' || (typeof reason === 'string' && reason.trim() !== ''));
  if (!validMode) {
    return {
      code: 'INVALID_TOOL_ARGUMENTS',
      message: 'generate_image requires mode standard or hard, boolean transparent/verbose options, and a non-empty modeReason for hard mode.',
      hint: 'Choose a mode and explain the brief-specific reason when using hard.',
    };
  }
  return undefined;
}

const imagePurpose = (value: unknown) => (value === 'skill_cover' || value === 'moodboard' || value === 'other' ? value : 'asset');
function imageBackground(value: unknown): string | undefined {
  if (value === 'green' || value === 'opaque') return 'opaque';
  return value === 'transparent' || value === 'auto' ? value : undefined;
}
const isWaiting = (job: JsonObject) => job.status === 'queued' || job.status === 'running';
const clamp01 = (value: number) => Math.min(1, Math.max(0, value));

function reportProgress(context: MediaContext, callId: string, fields: { progress: number; phase: string; etaSeconds?: number; meta?: unknown }) {
  context.onUiEvent?.({
    type: 'tool.progress',
    callId,
    progress: clamp01(fields.progress),
    ...(fields.etaSeconds !== undefined ? { etaSeconds: fields.etaSeconds } : {}),
    phase: fields.phase,
    ...(fields.meta !== undefined ? { meta: fields.meta } : {}),
  });
}

function reportJob(context: MediaContext, callId: string, job: JsonObject, fallback: number) {
  const estimated = finite(job.estimatedSeconds);
  reportProgress(context, callId, {
    phase: job.status === 'queued' ? 'queued' : 'generating',
    progress: finite(job.progress) ?? fallback,
    ...(estimated !== undefined ? { etaSeconds: Math.max(0, Math.round(estimated - (finite(job.elapsedMs) ?? 0) / 1000)) } : {}),
  });
}

const firstOf = (...values: unknown[]) => values.find((value) => value !== undefined && value !== null);

export async function generateImage(call: ToolCall, context: MediaContext): Promise<ToolAnswer> {
  const fail = (failure: ToolFailure) => failedAnswer(call.id, call.name, failure);
  const config = context.backendConfig;
  if (!config) {
    return fail({
      code: 'IMAGE_GENERATION_FAILED',
      message: 'Corvi Server is not configured in this session, so image generation is unavailable.',
      hint: 'Sign in to Corvi and retry.',
    });
  }
  const args = call.arguments;
  const refused = imageArgumentFailure(args);
  if (refused) return fail(refused);
  const { signal } = context;
  const mode = (args.mode as string | undefined) ?? 'standard';
  const jobKey = clientJobId(context.localRunId, call.id);
  let jobId: string | undefined;
  try {
    const references = nonEmptyTexts(args.referenceAttachmentIds);
    const paths = (args.referencePaths as string[] | undefined) ?? [];
    if (paths.length > 0) {
      let uploaded: string[];
      try {
        uploaded = await uploadReferencePaths(config, paths, await context.projectDirectory(), signal);
      } catch (error) {
        if (error instanceof Cancelled || signal?.aborted) throw error;
        return fail({
          code: 'IMAGE_REFERENCE_FAILED',
          message: toBackendCommandError(error)?.message ?? errorText(error),
          hint: 'Use a supported image in an allowed Corvi/project folder and retry. Image generation was not started.',
        });
      }
      for (const id of uploaded) if (!references.includes(id)) references.push(id);
    }
    checkAbort(signal);
    const reuse = isObject(args.reuse) && config.imageReuseEnabled === false ? { ...args.reuse, allow: false } : args.reuse;
    const model = text(args.model);
    const background = imageBackground(args.background);
    const modeReason = text(args.modeReason);
    const size = imageSize(args.size) ?? 'square';
    const created = await required(
      createImageJob(config, {
        prompt: (args.prompt as string).trim(),
        transparent: args.transparent,
        mode,
        ...(modeReason ? { modeReason } : {}),
        clientJobId: jobKey,
        size,
        ...(model ? { model } : {}),
        ...(args.quality !== undefined ? { quality: args.quality } : {}),
        ...(background ? { background } : {}),
        ...(references.length > 0 ? { referenceAttachmentIds: references } : {}),
        purpose: imagePurpose(args.purpose),
        ...(args.promptElementId !== undefined ? { promptElementId: args.promptElementId } : {}),
        ...(reuse !== undefined ? { reuse } : {}),
        localRunId: context.localRunId,
      }),
      IMAGE_UNAVAILABLE,
    );
    jobId = text(created.id) ?? jobKey;
    let job = created;
    let wait = Math.max(MIN_POLL_MS, finite(created.pollAfterMs) ?? 0);
    const deadline = Date.now() + IMAGE_DEADLINE_MS;
    reportJob(context, call.id, job, 0);
    while (isWaiting(job)) {
      if (Date.now() > deadline) {
        return fail({
          code: 'IMAGE_PROVIDER_TIMEOUT',
          message: `Image job ${jobId} did not finish within 6 minutes.`,
          hint: `The job may still finish on the server (job id ${jobId}); do not regenerate. Check again shortly or continue with other work.`,
        });
      }
      await sleep(wait, signal);
      job = await required(getImageJob(config, { jobId, localRunId: context.localRunId }), IMAGE_UNAVAILABLE);
      wait = Math.max(MIN_POLL_MS, finite(job.pollAfterMs) ?? wait);
      reportJob(context, call.id, job, 0.5);
    }
    if (job.status === 'failed') {
      const error = asObject(job.error) ?? {};
      if (isProviderCapacity(error.code, undefined)) return fail(capacityFailure(call.name));
      return fail({
        code: 'IMAGE_GENERATION_FAILED',
        message: text(error.message) ?? `Image job ${jobId} failed.`,
        hint: STANDARD_IMAGE_HINT,
      });
    }
    const result = asObject(job.result) ?? {};
    const image = asObject(Array.isArray(result.images) ? result.images[0] : undefined);
    if (!image) {
      return fail({ code: 'IMAGE_GENERATION_FAILED', message: `Image job ${jobId} returned no image.`, hint: STANDARD_IMAGE_HINT });
    }
    reportProgress(context, call.id, { phase: 'downloading', progress: 0.95, etaSeconds: 0, meta: { width: image.width, height: image.height } });
    const url = text(image.url);
    const imageId = text(image.id) ?? text(image.imageId);
    const attachmentId = text(image.attachmentId);
    checkAbort(signal);
    const download = await required(
      downloadImageJobResult(config, {
        jobId,
        ...(url ? { url } : {}),
        ...(imageId ? { imageId } : {}),
        ...(attachmentId ? { attachmentId } : {}),
        localRunId: context.localRunId,
      }),
      IMAGE_UNAVAILABLE,
    );
    const quality = firstOf(download.quality, image.quality);
    const data: JsonObject = {
      attachmentId: firstOf(download.attachmentId, attachmentId) ?? null,
      imageId: firstOf(download.imageId, imageId) ?? null,
      path: download.path ?? null,
      url: download.url ?? null,
      width: firstOf(download.width, image.width) ?? null,
      height: firstOf(download.height, image.height) ?? null,
      quality: quality ?? null,
      credits: firstOf(download.credits, asObject(result.usage)?.credits) ?? null,
      source: firstOf(download.source, result.source) ?? null,
      reuse: firstOf(download.reuse, result.reuse) ?? null,
      creditsSaved: firstOf(result.creditsSaved, download.creditsSaved) ?? null,
      clientJobId: jobKey,
      hasAlpha: firstOf(download.hasAlpha, image.hasAlpha) ?? false,
      mode,
      ...(args.verbose === true
        ? { modeReason: modeReason ?? null, prompt: (args.prompt as string).trim(), ...(typeof size === 'string' ? { size } : {}) }
        : {}),
      jobId,
    };
    return completed(call, `Generated an image (${String(quality ?? 'medium')}) and saved it locally.`, data);
  } catch (error) {
    return fail(imageFailure(error, signal, jobId, call.name));
  }
}

function imageFailure(error: unknown, signal: AbortSignal | undefined, jobId: string | undefined, tool: string): ToolFailure {
  if (error instanceof Cancelled || signal?.aborted) {
    return {
      code: 'IMAGE_GENERATION_CANCELLED',
      message: jobId ? `Image generation was cancelled (job id ${jobId}).` : 'Image generation was cancelled.',
      hint: 'Wait for a new user request; check any existing image job before calling generate_image again.',
    };
  }
  if (error instanceof Unavailable) {
    return { code: 'IMAGE_GENERATION_FAILED', message: error.message, hint: 'Open Corvi Desktop and check the existing job before starting another generation.' };
  }
  const backend = toBackendCommandError(error);
  const message = backend?.message ?? errorText(error);
  if (backend && isProviderCapacity(backend.code, backend.status)) return capacityFailure(tool);
  if (isInsufficientCredits(backend)) return { code: 'INSUFFICIENT_CREDITS', message, hint: 'Not enough Credits. Tell the user.' };
  if (isBackendTimeout(backend) || backend?.code === 'image_provider_timeout') {
    return {
      code: 'IMAGE_PROVIDER_TIMEOUT',
      message,
      hint: 'Wait before calling generate_image again with mode:"standard" and a shorter prompt; if it times out again, stop and try later.',
    };
  }
  return { code: 'IMAGE_GENERATION_FAILED', message, hint: STANDARD_IMAGE_HINT };
}

// ---- design_image_prompt -------------------------------------------------------------------

const PROMPT_TIMEOUT_CODES = ['request_timeout', 'connect_timeout', 'response_timeout'];

export async function designPrompt(call: ToolCall, context: MediaContext): Promise<ToolAnswer> {
  const fail = (failure: ToolFailure) => failedAnswer(call.id, call.name, failure);
  const config = context.backendConfig;
  const args = call.arguments;
  if (!config) {
    return fail({
      code: 'IMAGE_PROMPT_FAILED',
      message: 'Corvi Server is not configured in this session, so prompt design is unavailable.',
      hint: 'Sign in to Corvi and retry.',
    });
  }
  const brief = text(args.brief);
  if (!brief) {
    return fail({ code: 'IMAGE_PROMPT_FAILED', message: 'design_image_prompt requires a non-empty brief.', hint: 'Call design_image_prompt again with a plain-language brief.' });
  }
  const background = args.transparent === true ? 'transparent' : text(args.background);
  const elementHint = text(args.elementHint);
  const size = imageSize(args.size);
  try {
    const answer = await designImagePrompt(config, {
      brief,
      purpose: text(args.purpose) ?? 'asset',
      ...(background ? { background } : {}),
      ...(Array.isArray(args.referenceAttachmentIds) ? { referenceAttachmentIds: nonEmptyTexts(args.referenceAttachmentIds) } : {}),
      ...(elementHint ? { elementHint } : {}),
      ...(size !== undefined ? { size } : {}),
      localRunId: context.localRunId,
    });
    if (answer === undefined || answer === null) {
      return fail({ code: 'IMAGE_PROMPT_FAILED', message: 'Prompt design is only available inside the Corvi desktop runtime.', hint: 'Open Corvi Desktop and call design_image_prompt again.' });
    }
    const elements = asObject(answer)?.elements;
    const count = Array.isArray(elements) ? elements.length : 0;
    return completed(call, count > 1 ? `Compiled ${count} production image prompts.` : 'Compiled a production image prompt.', answer);
  } catch (error) {
    const backend = toBackendCommandError(error);
    const message = backend?.message ?? errorText(error);
    if (backend && isProviderCapacity(backend.code, backend.status)) return fail(capacityFailure(call.name));
    if (backend && PROMPT_TIMEOUT_CODES.includes(backend.code)) {
      return fail({
        code: 'IMAGE_PROMPT_TIMEOUT',
        message: backend.message || 'Corvi-Server request timed out.',
        hint: 'The prompt service was slow, not wrong. Retry design_image_prompt once with the same brief unchanged; do not simplify or shorten it.',
      });
    }
    if (isInsufficientCredits(backend)) return fail({ code: 'INSUFFICIENT_CREDITS', message, hint: 'Top up Credits, then retry design_image_prompt.' });
    return fail({ code: 'IMAGE_PROMPT_FAILED', message, hint: 'Adjust the brief and retry design_image_prompt.' });
  }
}

// ---- generate_3d ------------------------------------------------------------------------

const MODEL_HINT = '稍后查看，避免重复生成。';

function modelArgumentsValid(args: JsonObject): boolean {
  const prompt = typeof args.prompt === 'string' ? args.prompt.trim() : '';
  const image = typeof args.imageAttachmentId === 'string' ? args.imageAttachmentId.trim() : '';
  const blankOrNonText = (value: unknown) => value !== undefined && (typeof value !== 'string' || !value.trim());
  const faces = args.maxFaces ?? 50000;
  return (
    (prompt === '') !== (image === '') &&
    prompt.length <= 1024 &&
    image.length <= 128 &&
    !blankOrNonText(args.prompt) &&
    !blankOrNonText(args.imageAttachmentId) &&
    !blankOrNonText(args.purpose) &&
    Number.isInteger(faces) &&
    (faces as number) >= 40000 &&
    (faces as number) <= 500000 &&
    (args.textured === undefined || typeof args.textured === 'boolean') &&
    (typeof args.purpose !== 'string' || args.purpose.length <= 128)
  );
}

export async function generate3d(call: ToolCall, context: MediaContext): Promise<ToolAnswer> {
  const fail = (failure: ToolFailure) => failedAnswer(call.id, call.name, failure);
  const args = call.arguments;
  if (!modelArgumentsValid(args)) {
    return fail({
      code: 'INVALID_TOOL_ARGUMENTS',
      message: '请选择一张图片或填写描述，并检查生成参数。',
      hint: 'Call generate_3d with either prompt or imageAttachmentId and valid generation parameters.',
    });
  }
  const config = context.backendConfig;
  if (!config) {
    return fail({ code: 'GENERATION_3D_UNAVAILABLE', message: '暂时无法生成立体素材。', hint: 'Sign in to Corvi Desktop before calling generate_3d again.' });
  }
  const { signal } = context;
  const prompt = text(args.prompt);
  let jobId = '';
  try {
    checkAbort(signal);
    const created = await required(
      create3dJob(config, {
        clientJobId: clientJobId(context.localRunId, call.id),
        ...(prompt ? { prompt } : { imageAttachmentId: text(args.imageAttachmentId) }),
        maxFaces: args.maxFaces ?? 50000,
        textured: args.textured !== false,
        purpose: text(args.purpose) ?? 'asset',
        localRunId: context.localRunId,
      }),
      '暂时无法完成，请稍后重试。',
    );
    jobId = text(created.id) ?? '';
    const deadline = Date.now() + MODEL_DEADLINE_MS;
    let job = created;
    while (isWaiting(job)) {
      if (Date.now() > deadline) {
        return fail({ code: 'GENERATION_3D_TIMEOUT', message: '生成还在进行，请稍后查看。', hint: MODEL_HINT, details: { jobId } });
      }
      await sleep(Math.max(MIN_POLL_MS, Math.min(MAX_3D_POLL_MS, finite(job.pollAfterMs) ?? DEFAULT_3D_POLL_MS)), signal);
      job = await required(get3dJob(config, { jobId, localRunId: context.localRunId }), '暂时无法完成，请稍后重试。');
    }
    if (job.status !== 'succeeded') {
      return fail({
        code: 'GENERATION_3D_FAILED',
        message: '这次生成未完成，请稍后重试。',
        hint: 'Check the failed job before deciding whether to call generate_3d again.',
        details: { jobId, providerCode: asObject(job.error)?.code ?? null },
      });
    }
    checkAbort(signal);
    const download = await download3dJobResult(config, { jobId, localRunId: context.localRunId });
    if (download === undefined || download === null) throw new Unavailable('暂时无法完成，请稍后重试。');
    return completed(call, '立体素材已生成。', download);
  } catch (error) {
    const backend = toBackendCommandError(error);
    const details = { jobId, backendCode: backend?.code ?? null };
    if (error instanceof Cancelled || signal?.aborted) {
      return fail({ code: 'GENERATION_3D_CANCELLED', message: '已停止等待生成。', hint: MODEL_HINT, details });
    }
    if (isInsufficientCredits(backend)) {
      return fail({ code: 'INSUFFICIENT_CREDITS', message: '积分不足，请充值后重试。', hint: MODEL_HINT, details });
    }
    return fail({ code: 'GENERATION_3D_FAILED', message: '暂时无法完成，请稍后重试。', hint: MODEL_HINT, details });
  }
}
