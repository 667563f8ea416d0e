// The store's side of attachments: importing files (large images shrunk
// first), uploading each copy once, applying every status change wherever
// the attachment occurs, removing copies nobody uses any more, capturing the
// current After Effects frame, and what a send needs uploaded first.
import type { ConversationEvent, ConversationRecord } from '../../conversation/model';
import { deriveThreadState } from '../../conversation/thread';
import { asObject, isObject, type JsonObject, text } from '../../conversation/values';
import { isDesktopHost } from '../../foundation/commands';
import { t } from '../../foundation/locale';
import {
  attachmentLocalCopyExists,
  deleteAttachment,
  deleteComposerAttachment,
  importComposerAttachments,
  readLocalImageReference,
  uploadAttachment as uploadAttachmentCommand,
  uploadAttachmentDirect,
} from '../../foundation/native';
import { callBackendWithAuth } from '../catalogue';
import { type CapturedFrame, type ComposerAttachment, type ComposerDraft, insertIntoDraft } from '../composerDraft';
import { persistWorkspace } from '../conversationStorage';
import { isReadOnly, type WorkspaceApi, workspaceModule } from '../workspaceState';
import {
  attachmentLimits,
  attachmentsEnabled,
  formatLimit,
  IMPORT_MAX_BYTES,
  isImage,
  isShrinkable,
  isVideo,
  limitFor,
  videoTypeOf,
} from './attachmentLimits';
import { imagePreparation } from './imagePreparation';
import { rememberRecent, removeReference } from './referenceActions';
import { frameReference, timecode } from './referenceDisplay';
import { envelopeData, readCompFrameRate, runtimeTool } from './runtimeTools';
import { addPromptVideos, fillVideoFacts } from './promptVideos';

export const FRAME_CAPTURE_DEADLINE_MS = 60_000;
// How long a capture waits for After Effects to name the active comp and its
// time; past it the chip says the read timed out.
export const LIVE_CONTEXT_DEADLINE_MS = 2_000;
const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

// ---- in flight ----------------------------------------------------------------------

const importing = new Set<string>();
const uploading = new Map<string, Promise<ComposerAttachment>>();
const capturing = new Map<string, Promise<void>>();

// Imports, uploads and captures still running (for tests that wait them out).
export const attachmentWorkRunning = () => importing.size + uploading.size + capturing.size;

// ---- every occurrence -------------------------------------------------------------------

// The reduced copy a conversation message keeps of an attachment.
export function messageAttachment(attachment: ComposerAttachment): JsonObject {
  return {
    id: attachment.id,
    name: attachment.name,
    type: attachment.type || 'file',
    size: attachment.size,
    serverAttachmentId: attachment.serverAttachmentId,
    uploadStatus: attachment.uploadStatus,
    ...(attachment.mentionedInPrompt !== undefined ? { mentionedInPrompt: attachment.mentionedInPrompt } : {}),
    ...(attachment.source ? { source: attachment.source } : {}),
    ...(attachment.localPath ? { localPath: attachment.localPath } : {}),
  };
}

type Change = Partial<Pick<ComposerAttachment, 'uploadStatus' | 'uploadError' | 'serverAttachmentId'>>;

function changed<T extends JsonObject>(item: T, change: Change): T {
  const next: JsonObject = { ...item, ...change };
  if ('uploadError' in change && change.uploadError === undefined) delete next.uploadError;
  return next as T;
}

const patchList = <T extends JsonObject>(list: unknown, id: string, change: Change): T[] | undefined => {
  if (!Array.isArray(list) || !list.some((item) => isObject(item) && item.id === id)) return undefined;
  return list.map((item) => (isObject(item) && item.id === id ? changed(item as T, change) : item)) as T[];
};

function patchConversation(conversation: ConversationRecord, id: string, change: Change): ConversationRecord | undefined {
  let touched = false;
  const { uploadError: _error, ...messageChange } = change;
  const events = conversation.events.map((event) => {
    if (event.type !== 'conversation.message') return event;
    const attachments = patchList(event.attachments, id, messageChange);
    if (!attachments) return event;
    touched = true;
    return { ...event, attachments } as ConversationEvent;
  });
  const queuedMessages = conversation.queuedMessages?.map((message) => {
    const attachments = patchList(message.attachments, id, change);
    if (!attachments) return message;
    touched = true;
    return { ...message, attachments };
  });
  return touched ? { ...conversation, events, ...(queuedMessages ? { queuedMessages } : {}) } : undefined;
}

// A status change applied to the draft, every queued message, every message
// that carries the attachment and every parked draft; conversations whose
// messages or queue changed are saved.
export function applyAttachmentChange(api: WorkspaceApi, id: string, change: Change): void {
  const members = api.getState();
  const attachments = patchList<ComposerAttachment>(members.attachments, id, change);
  let composerDrafts: Record<string, ComposerDraft> | undefined;
  for (const [conversationId, draft] of Object.entries(members.composerDrafts)) {
    const patched = patchList<ComposerAttachment>(draft.attachments, id, change);
    if (!patched) continue;
    composerDrafts = { ...(composerDrafts ?? members.composerDrafts), [conversationId]: { ...draft, attachments: patched } };
  }
  let sessionsChanged = false;
  const sessions = members.sessions.map((conversation) => {
    if (isReadOnly(conversation.id)) return conversation;
    const patched = patchConversation(conversation, id, change);
    if (!patched) return conversation;
    sessionsChanged = true;
    return patched;
  });
  const active = sessionsChanged ? sessions.find((conversation) => conversation.id === members.activeSessionId) : undefined;
  api.setState({
    ...(attachments ? { attachments } : {}),
    ...(composerDrafts ? { composerDrafts } : {}),
    ...(sessionsChanged ? { sessions } : {}),
    ...(active && active.events !== members.sessions.find((item) => item.id === active.id)?.events
      ? { state: deriveThreadState(active.events) }
      : {}),
  });
  if (sessionsChanged) persistWorkspace(api);
}

// Every place an attachment may stand, with the first record found.
export function findAttachment(api: WorkspaceApi, id: string): ComposerAttachment | undefined {
  const members = api.getState();
  const found = (list: unknown) => (Array.isArray(list) ? list.find((item) => isObject(item) && item.id === id) : undefined);
  return (found(members.attachments) ??
    Object.values(members.composerDrafts).map((draft) => found(draft.attachments)).find(Boolean) ??
    members.sessions
      .flatMap((conversation) => [
        ...(conversation.queuedMessages ?? []).map((message) => found(message.attachments)),
        ...conversation.events.filter((event) => event.type === 'conversation.message').map((event) => found(event.attachments)),
      ])
      .find(Boolean)) as ComposerAttachment | undefined;
}

export const isAttachmentInUse = (api: WorkspaceApi, id: string) => findAttachment(api, id) !== undefined;

// The ids to keep when the attachment cache is cleared.
export function attachmentsInUse(api: WorkspaceApi, running: (conversationId: string) => boolean = () => false): string[] {
  const members = api.getState();
  const ids = new Set<string>([...importing, ...uploading.keys()]);
  const add = (list: unknown) => {
    for (const item of Array.isArray(list) ? list : []) if (isObject(item) && typeof item.id === 'string') ids.add(item.id);
  };
  add(members.attachments);
  for (const draft of Object.values(members.composerDrafts)) add(draft.attachments);
  for (const conversation of members.sessions) {
    for (const message of conversation.queuedMessages ?? []) add(message.attachments);
    const live = running(conversation.id) || (members.isRunning && conversation.id === members.activeSessionId);
    for (const event of conversation.events) {
      if (event.type !== 'conversation.message' || !Array.isArray(event.attachments)) continue;
      add(event.attachments.filter((item) => live || (isObject(item) && (item.uploadStatus === 'pending' || item.uploadStatus === 'uploading'))));
    }
  }
  return [...ids];
}

// ---- upload -----------------------------------------------------------------------------

const uploadKind = (type: string) => (type.startsWith('video/') ? 'video' : type.startsWith('image/') ? 'image' : 'file');
const statusOf = (error: unknown) => asObject(error)?.status;

async function uploadOnce(api: WorkspaceApi, attachment: ComposerAttachment): Promise<ComposerAttachment> {
  const { id, name, localPath } = attachment;
  const settings = () => api.getState().settings;
  try {
    if (localPath && attachment.source !== 'message' && (await attachmentLocalCopyExists(localPath)) === false) {
      throw new Error(t('composer.attachment.reselect'));
    }
    applyAttachmentChange(api, id, { uploadStatus: 'uploading', uploadError: undefined });
    if (!localPath) throw new Error(t('composer.attachment.notLocal', { name }));
    const request = { localPath, filename: name, mimeType: attachment.type, purpose: 'responses_input' };
    const direct = await callBackendWithAuth(settings(), (connection) =>
      uploadAttachmentDirect(connection, { ...request, kind: uploadKind(attachment.type) }).catch((error: unknown) => {
        if (statusOf(error) === 501) return { ok: false, presignSupported: false };
        throw error;
      }),
    );
    const answer = asObject(direct);
    const uploaded =
      answer?.presignSupported === false
        ? asObject(await callBackendWithAuth(settings(), (connection) => uploadAttachmentCommand(connection, request)))
        : answer?.ok === true
          ? asObject(answer.attachment)
          : undefined;
    const serverAttachmentId = text(uploaded?.id);
    if (!serverAttachmentId) throw new Error(t('composer.attachment.noServerId', { name }));
    if (!isAttachmentInUse(api, id)) {
      await callBackendWithAuth(settings(), (connection) => deleteAttachment(connection, serverAttachmentId)).catch(() =>
        console.warn('A removed composer attachment finished uploading but could not be deleted from Corvi-Server.'),
      );
      return { ...attachment, serverAttachmentId };
    }
    applyAttachmentChange(api, id, { serverAttachmentId, uploadStatus: 'available', uploadError: undefined });
    return { ...attachment, serverAttachmentId, uploadStatus: 'available' };
  } catch (error) {
    const refused = isImage(attachment) && statusOf(error) === 413;
    const message = refused
      ? t('composer.attachment.imageTooLarge', { limit: formatLimit(attachmentLimits(api.getState().remoteAppConfig).maxImageBytes) })
      : errorText(error);
    if (isAttachmentInUse(api, id)) applyAttachmentChange(api, id, { uploadStatus: 'failed', uploadError: message });
    throw error;
  }
}

// One upload per attachment at a time; a second request joins the first.
export function uploadAttachment(api: WorkspaceApi, id: string): Promise<ComposerAttachment> {
  const found = findAttachment(api, id);
  if (!found) return Promise.reject(new Error(`Attachment ${id} is no longer in use.`));
  if (found.serverAttachmentId) return Promise.resolve(found);
  const running = uploading.get(id);
  if (running) return running;
  const upload = uploadOnce(api, found).finally(() => uploading.delete(id));
  uploading.set(id, upload);
  return upload;
}

// ---- import -----------------------------------------------------------------------------

const draftAttachment = (api: WorkspaceApi, id: string) => api.getState().attachments.find((item) => item.id === id);

function addOrReplace(api: WorkspaceApi, attachment: ComposerAttachment): void {
  const list = api.getState().attachments;
  const at = list.findIndex((item) => item.id === attachment.id);
  api.setState({ attachments: at < 0 ? [...list, attachment] : list.map((item, index) => (index === at ? { ...item, ...attachment } : item)) });
}

function failedTask(api: WorkspaceApi, conversationId: string, title: string, message: string, recoveryActions: string[]): void {
  api.getState().appendEvent({ type: 'task.failed', error: { title, message, recoveryActions } }, conversationId);
}

async function importItem(file: File, id: string, limit: number) {
  if (file.size > limit) throw new Error(t('composer.attachment.tooLarge', { name: file.name, limit: formatLimit(limit) }));
  // The native import takes at most this much; reading more only to be refused could exhaust the page.
  if (file.size > IMPORT_MAX_BYTES)
    throw new Error(t('composer.attachment.over25Mb', { name: file.name }));
  const bytes = Array.from(new Uint8Array(await file.arrayBuffer()));
  return { id, name: file.name, size: file.size, mimeType: videoTypeOf(file.name) ?? (file.type || 'file'), bytes };
}

// Bytes now, so a file whose bytes come from the host on demand can be decoded anywhere.
const materialised = async (file: File) => new File([await file.arrayBuffer()], file.name, { type: file.type, lastModified: file.lastModified });

export interface FrameFacts extends CapturedFrame {
  projectName?: string | null;
}

export async function addAttachments(api: WorkspaceApi, files: readonly File[], frame?: FrameFacts, replacedId?: string): Promise<void> {
  if (files.length === 0) return;
  const conversationId = api.getState().activeSessionId;
  const generation = workspaceModule.generation;
  const config = api.getState().remoteAppConfig;
  if (!attachmentsEnabled(config)) {
    failedTask(api, conversationId, t('errors.attachmentsDisabled.title'), t('errors.attachmentsDisabled.import'), ['Open Settings']);
    return;
  }
  const limits = attachmentLimits(config);
  const stillHere = () => generation === workspaceModule.generation && api.getState().activeSessionId === conversationId;
  const ids = files.map((_, index) => (index === 0 && replacedId) || crypto.randomUUID());
  const marked = new Set(files.flatMap((file, index) => (isShrinkable(file.type) && file.size > limits.maxImageBytes ? [ids[index]!] : [])));
  const markInterrupted = () => {
    for (const id of marked) applyAttachmentChange(api, id, { uploadStatus: 'failed', uploadError: t('composer.attachment.compressionInterrupted') });
  };
  const shrunk = new Set<string>();
  try {
    if (!isDesktopHost()) throw new Error(t('errors.desktop.attachments'));
    if (api.getState().attachments.length + files.length - (replacedId ? 1 : 0) > limits.maxPerResponse)
      throw new Error(t('composer.attachment.tooMany', { count: limits.maxPerResponse }));
    for (const id of ids) importing.add(id);
    files.forEach((file, index) => {
      const id = ids[index]!;
      if (marked.has(id)) addOrReplace(api, { id, name: file.name, size: file.size, type: file.type || 'file', uploadStatus: 'pending' });
    });

    const items: Awaited<ReturnType<typeof importItem>>[] = [];
    const transparencyRemoved = new Set<string>();
    for (const [index, original] of files.entries()) {
      const id = ids[index]!;
      let file = original;
      if (marked.has(id)) {
        const result = await imagePreparation.shrink(await materialised(original), limits.maxImageBytes);
        if (!stillHere()) {
          applyAttachmentChange(api, id, { uploadStatus: 'failed', uploadError: t('composer.attachment.compressionInterrupted') });
          continue;
        }
        if (!draftAttachment(api, id)) continue;
        if (!result.ok) {
          const limit = formatLimit(limits.maxImageBytes);
          const key = result.reason === 'too_large' ? 'composer.attachment.compressionTooLarge' : 'composer.attachment.compressionFailed';
          applyAttachmentChange(api, id, { uploadStatus: 'failed', uploadError: t(key, { limit }) });
          continue;
        }
        file = result.file;
        shrunk.add(id);
        if (result.transparencyRemoved) transparencyRemoved.add(id);
      }
      items.push(await importItem(file, id, limitFor(limits, videoTypeOf(file.name) ?? file.type)));
    }
    if (!stillHere()) {
      markInterrupted();
      return;
    }
    if (items.length === 0) return;

    const answer = await importComposerAttachments(items);
    if (!answer) throw new Error(t('errors.attachments.notPersisted'));
    const returned = answer.filter(isObject);
    const removeCopies = (copies: JsonObject[], warning: string) =>
      Promise.all(copies.map((copy) => deleteComposerAttachment(String(copy.localPath ?? '')).catch(() => console.warn(warning))));
    if (!stillHere() || (replacedId && !draftAttachment(api, replacedId))) {
      markInterrupted();
      await removeCopies(returned, 'Could not delete removed composer images');
      if (replacedId) throw new Error(t('reference.frame.draftChanged'));
      return;
    }
    const removed = returned.filter((copy) => shrunk.has(String(copy.id)) && !draftAttachment(api, String(copy.id)));
    await removeCopies(removed, 'Could not delete removed composer images');
    const added: ComposerAttachment[] = [];
    for (const copy of returned) {
      if (removed.includes(copy)) continue;
      const id = String(copy.id);
      const attachment: ComposerAttachment = {
        id,
        name: typeof copy.name === 'string' ? copy.name : '',
        size: typeof copy.size === 'number' ? copy.size : 0,
        type: typeof copy.type === 'string' && copy.type ? copy.type : 'file',
        ...(typeof copy.localPath === 'string' ? { localPath: copy.localPath } : {}),
        ...(typeof copy.importedAt === 'string' ? { importedAt: copy.importedAt } : {}),
        ...(typeof copy.textPreview === 'string' ? { textPreview: copy.textPreview } : {}),
        ...(transparencyRemoved.has(id) ? { transparencyRemoved: true } : {}),
        uploadStatus: 'pending',
      };
      const { uploadError: _gone, ...kept } = draftAttachment(api, id) ?? {};
      addOrReplace(api, { ...kept, ...attachment } as ComposerAttachment);
      added.push(attachment);
      if (frame && attachment.localPath) {
        const reference = { ...frameReference({ id: frame.compId, name: frame.compName, frameRate: frame.frameRate }, frame.time, attachment.localPath) };
        if (frame.projectName) reference.projectName = frame.projectName;
        rememberRecent(reference);
        const members = api.getState();
        api.setState({
          selectedReferences: [...members.selectedReferences, reference],
          draft: insertIntoDraft(members.draft, reference.displayText),
        });
      }
    }
    for (const attachment of added) void uploadAttachment(api, attachment.id).catch(() => {});
  } catch (error) {
    const message = errorText(error);
    for (const id of marked) {
      const current = findAttachment(api, id);
      if (current && !current.localPath && current.uploadStatus !== 'failed') applyAttachmentChange(api, id, { uploadStatus: 'failed', uploadError: message });
    }
    if (replacedId) throw error;
    failedTask(api, conversationId, t('errors.attachmentImport.title'), message, ['Choose another file', 'Open Settings']);
  } finally {
    for (const id of ids) importing.delete(id);
  }
}

// ---- removing and retrying -----------------------------------------------------------------

export async function removeAttachment(api: WorkspaceApi, id: string): Promise<void> {
  const attachment = draftAttachment(api, id);
  if (!attachment) return;
  if (attachment.localPath) {
    for (const reference of api.getState().selectedReferences) {
      if (reference.kind === 'frame' && reference.target?.image === attachment.localPath) removeReference(api, reference.id);
    }
  }
  api.setState({ attachments: api.getState().attachments.filter((item) => item.id !== id) });
  const cleanups: Promise<unknown>[] = [];
  if (attachment.serverAttachmentId) {
    const serverId = attachment.serverAttachmentId;
    cleanups.push(
      callBackendWithAuth(api.getState().settings, (connection) => deleteAttachment(connection, serverId)).catch(() =>
        console.warn('Failed to clean up Corvi server attachment'),
      ),
    );
  }
  // A video named in the prompt is the user's own file: only imported copies are deleted.
  if (attachment.localPath && attachment.source !== 'message') {
    cleanups.push(deleteComposerAttachment(attachment.localPath).catch(() => console.warn('Failed to clean up Corvi local attachment')));
  }
  await Promise.all(cleanups);
}

export async function retryAttachment(api: WorkspaceApi, id: string): Promise<void> {
  const attachment = draftAttachment(api, id);
  if (!attachment || attachment.serverAttachmentId || (!attachment.localPath && !attachment.capture)) return;
  try {
    if (attachment.capture && !attachment.localPath) await runCapture(api, id);
    else await uploadAttachment(api, id);
  } catch {
    // The error stays on the chip.
  }
}

// ---- frames ------------------------------------------------------------------------------

const serverRoot = (api: WorkspaceApi) => api.getState().settings.aeServerRoot || undefined;
const projectDirectory = (api: WorkspaceApi) => {
  const status = api.getState().runtimeStatus;
  return text(status.projectDirectory) ?? text(asObject(status.project)?.projectDirectory);
};
const projectName = (api: WorkspaceApi) =>
  text(api.getState().runtimeStatus.projectName) ?? api.getState().referenceSnapshot.projectName ?? undefined;

export async function captureCurrentFrame(api: WorkspaceApi): Promise<void> {
  const config = api.getState().remoteAppConfig;
  if (!attachmentsEnabled(config)) throw new Error(t('errors.attachmentsDisabled.import'));
  const { maxPerResponse } = attachmentLimits(config);
  if (api.getState().attachments.length >= maxPerResponse) throw new Error(t('composer.attachment.tooMany', { count: maxPerResponse }));
  const id = crypto.randomUUID();
  addOrReplace(api, { id, name: t('reference.frame.capture'), size: 0, type: 'image/png', uploadStatus: 'pending', capture: {} });
  await runCapture(api, id);
}

async function liveFrame(api: WorkspaceApi): Promise<CapturedFrame> {
  const context = envelopeData(await runtimeTool('get_active_context', {}, LIVE_CONTEXT_DEADLINE_MS, serverRoot(api)));
  const comp = asObject(context.activeComp);
  const time = context.currentTime;
  if (!comp || !Number.isInteger(comp.id) || (comp.id as number) <= 0 || typeof comp.name !== 'string' || typeof time !== 'number' || !Number.isFinite(time))
    throw new Error(t('reference.time.noComp'));
  const given = typeof comp.frameRate === 'number' && comp.frameRate > 0 ? comp.frameRate : undefined;
  const frameRate = given ?? (await readCompFrameRate(comp.id as number, serverRoot(api)));
  return { compId: comp.id as number, compName: comp.name, time, ...(frameRate ? { frameRate } : {}) };
}

// One capture per placeholder at a time.
function runCapture(api: WorkspaceApi, id: string): Promise<void> {
  const running = capturing.get(id);
  if (running) return running;
  const capture = captureInto(api, id).finally(() => capturing.delete(id));
  capturing.set(id, capture);
  return capture;
}

async function captureInto(api: WorkspaceApi, id: string): Promise<void> {
  const conversationId = api.getState().activeSessionId;
  const stillHere = () => api.getState().activeSessionId === conversationId && draftAttachment(api, id) !== undefined;
  try {
    applyAttachmentChange(api, id, { uploadStatus: 'pending', uploadError: undefined });
    const frame = draftAttachment(api, id)?.capture?.frame ?? (await liveFrame(api));
    if (!stillHere()) return;
    api.setState({
      attachments: api.getState().attachments.map((item) =>
        item.id === id ? { ...item, capture: { frame }, name: `${frame.compName} · ${timecode(frame.time, frame.frameRate)}` } : item,
      ),
    });
    const envelope = await runtimeTool('view_frames', { frames: [{ comp: { id: frame.compId }, time: frame.time }] }, FRAME_CAPTURE_DEADLINE_MS, serverRoot(api));
    const data = envelope.ok ? (asObject(envelope.data) ?? {}) : undefined;
    const first = asObject(Array.isArray(data?.frames) ? data.frames[0] : undefined);
    const sheetPath = data && typeof data.sheetPath === 'string' ? data.sheetPath : undefined;
    // The tool's own message is written for the agent, not in the interface's language.
    if (!sheetPath || typeof first?.time !== 'number' || !Number.isFinite(first.time)) {
      if (!envelope.ok) console.warn(`Frame capture failed: ${text(envelope.error?.message) ?? envelope.summary}`);
      throw new Error(t('reference.frame.failed'));
    }
    await referenceImage(api, sheetPath, { ...frame, time: first.time }, id);
  } catch (error) {
    if (api.getState().activeSessionId === conversationId && draftAttachment(api, id))
      applyAttachmentChange(api, id, { uploadStatus: 'failed', uploadError: errorText(error) });
    throw error;
  }
}

// Attaches an image already on disk (a rendered frame, an image from the
// thread), with a frame as a frame reference too.
export async function referenceImage(api: WorkspaceApi, path: string, frame?: CapturedFrame, replacedId?: string): Promise<void> {
  const conversationId = api.getState().activeSessionId;
  const changedConversation = () => api.getState().activeSessionId !== conversationId;
  let facts: FrameFacts | undefined = frame ? { ...frame, projectName: projectName(api) ?? null } : undefined;
  if (facts && !(facts.frameRate && facts.frameRate > 0)) {
    const frameRate = await readCompFrameRate(facts.compId, serverRoot(api));
    facts = { ...facts, ...(frameRate ? { frameRate } : {}) };
  }
  if (changedConversation()) throw new Error(t('reference.frame.draftChanged'));
  const directory = projectDirectory(api);
  const answer = asObject(await readLocalImageReference({ path, ...(directory ? { aeProjectDirectory: directory } : {}) }));
  const mimeType = answer?.mimeType;
  if (!answer || !Array.isArray(answer.bytes) || (mimeType !== 'image/png' && mimeType !== 'image/jpeg')) throw new Error(t('reference.frame.failed'));
  if (replacedId && !draftAttachment(api, replacedId)) return;
  const name = typeof answer.filename === 'string' && answer.filename ? answer.filename : path.split(/[\\/]/).pop() ?? 'frame.png';
  const file = new File([new Uint8Array(answer.bytes as number[])], name, { type: mimeType });
  const before = new Set(api.getState().attachments.filter((item) => item.localPath).map((item) => item.id));
  await addAttachments(api, [file], facts, replacedId);
  if (changedConversation()) throw new Error(t('reference.frame.draftChanged'));
  const result = api.getState().attachments.find((item) => item.localPath && (item.id === replacedId || !before.has(item.id)));
  if (!result) throw new Error(t('reference.frame.failed'));
}

// ---- before a send -------------------------------------------------------------------------

// Every attachment a message needs on the server uploaded, one after another;
// videos are not waited for. Answers the message's attachments as they stand.
export async function uploadBeforeSend(api: WorkspaceApi, attachments: readonly ComposerAttachment[], prompt: string): Promise<ComposerAttachment[]> {
  for (const attachment of attachments) {
    if (attachment.localPath && attachment.source !== 'message' && (await attachmentLocalCopyExists(attachment.localPath)) === false) {
      throw new Error(t('composer.attachment.reselect'));
    }
  }
  let list = await addPromptVideos([...attachments], prompt);
  list = await fillVideoFacts(list);
  const result: ComposerAttachment[] = [];
  for (const attachment of list) {
    if (isVideo(attachment) || attachment.serverAttachmentId) result.push(findAttachment(api, attachment.id) ?? attachment);
    else result.push(await uploadAttachment(api, attachment.id));
  }
  return result;
}

// Videos the user attached go up in the background once the turn starts.
export function uploadVideosInBackground(api: WorkspaceApi, attachments: readonly ComposerAttachment[]): void {
  for (const attachment of attachments) {
    if (isVideo(attachment) && attachment.source !== 'message' && !attachment.serverAttachmentId) void uploadAttachment(api, attachment.id).catch(() => {});
  }
}
