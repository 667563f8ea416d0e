// A feedback report: its kind, a one-line title from the message, the
// diagnostic context of the application's state, the single call that sends
// it, and the text a failure shows.
import { isObject, type JsonObject } from '../conversation/values';
import { isBackendAuthFailure, isBackendTimeout, isRetryableBackendError } from '../foundation/backendError';
import { APP_VERSION } from '../foundation/buildSettings';
import { submitFeedback } from '../foundation/native';
import { attachmentsEnabled } from '../stores/composer/attachmentLimits';
import { connectionFor } from '../stores/settings';
import { useWorkspaceStore } from '../stores/workspace';
import { getAccessToken, getAuthState, getRefreshToken } from '../session/store';

export const FEEDBACK_KINDS = [
  { id: 'suggestion', icon: 'feedback' },
  { id: 'bug', icon: 'bug_report' },
  { id: 'feature', icon: 'add_circle' },
  { id: 'other', icon: 'more_horiz' },
] as const;

export type FeedbackKind = (typeof FEEDBACK_KINDS)[number]['id'];

export const TITLE_LIMIT = 60;
export const LOGIN_REQUIRED = 'corvi_login_required';

export function feedbackTitle(message: string): string {
  const line = message.replace(/\s+/g, ' ').trim();
  return line.length > TITLE_LIMIT ? `${line.slice(0, TITLE_LIMIT - 3).trim()}...` : line;
}

// Drops members whose value is absent, so the server sees only what is known.
function present(record: Record<string, unknown>): JsonObject {
  return Object.fromEntries(Object.entries(record).filter(([, value]) => value !== undefined && value !== null));
}

export function feedbackContext(kind: FeedbackKind, now = new Date()): JsonObject {
  const state = useWorkspaceStore.getState();
  const runtime = state.runtimeStatus;
  const active = state.sessions.find((session) => session.id === state.activeSessionId);
  const config = state.remoteAppConfig;
  const auth = getAuthState();
  const user = auth.status === 'signedIn' ? auth.user : undefined;
  const vadudoze = isObject(config?.vadudoze) ? config.vadudoze : undefined;
  return present({
    surface: 'feedback-modal',
    feedbackType: kind,
    appVersion: APP_VERSION,
    platform: typeof runtime.platform === 'string' && runtime.platform ? runtime.platform : 'unknown',
    arch: runtime.arch,
    osVersion: runtime.osVersion,
    appRuntimeVersion: runtime.appVersion,
    conversationId: active?.serverConversationId,
    runId: active?.serverRunId,
    responseId: active?.serverResponseId,
    submittedAt: now.toISOString(),
    session: active
      ? present({
          id: active.id,
          title: active.title,
          status: active.status,
          responseStatus: active.responseStatus,
          backendTraceStatus: active.backendTraceStatus,
          lastServerSequence: active.lastServerSequence,
          eventCount: active.events.length,
        })
      : undefined,
    runtime: present({
      aeConnection: runtime.aeConnection,
      label: runtime.label,
      platform: runtime.platform,
      arch: runtime.arch,
      osVersion: runtime.osVersion,
      appVersion: runtime.appVersion,
      aeProcessRunning: runtime.aeProcessRunning,
      detail: runtime.detail,
    }),
    settings: {
      modelId: state.settings.modelId,
      backendBaseUrl: state.settings.backendBaseUrl,
      backendEnabled: state.settings.backendEnabled,
      autoRenameSessions: state.settings.autoRenameSessions,
    },
    remoteConfig: config
      ? present({
          version: config.version,
          channel: config.channel,
          responseAttachmentsEnabled: attachmentsEnabled(config),
          vadudozeEnabled: vadudoze?.enabled,
        })
      : undefined,
    user: user ? present({ id: user.id, email: user.email, displayName: user.displayName, avatarUrl: user.avatarUrl, status: auth.status }) : undefined,
    references: state.selectedReferences.map((reference) =>
      present({ type: reference.type, compName: reference.compName, label: reference.label, layerName: reference.type === 'layer' ? reference.layerName : undefined }),
    ),
    attachments: state.attachments.map((attachment) =>
      present({
        id: attachment.id,
        name: attachment.name,
        size: attachment.size,
        type: attachment.type,
        uploadStatus: attachment.uploadStatus,
        serverAttachmentId: attachment.serverAttachmentId,
      }),
    ),
    client: {
      userAgent: navigator.userAgent,
      language: navigator.language,
      platform: navigator.platform,
      viewport: { width: window.innerWidth, height: window.innerHeight, devicePixelRatio: window.devicePixelRatio },
    },
  });
}

// Sends once: no session refresh and no retry here.
export async function sendFeedback(kind: FeedbackKind, text: string): Promise<void> {
  const accessToken = getAccessToken();
  if (!accessToken) throw new Error(LOGIN_REQUIRED);
  const config = connectionFor(useWorkspaceStore.getState().settings, { accessToken, refreshToken: getRefreshToken() });
  const message = text.trim();
  await submitFeedback(config, { type: kind, title: feedbackTitle(message), message, context: feedbackContext(kind) });
}

const SIGN_IN_WORDS = ['corvi_login_required', 'corvi_session_required', 'corvi_session_invalid', '401'];
const DETAIL_WORDS = ['feedback.message', 'required', '400'];
const UNAVAILABLE_WORDS = ['network', 'failed to fetch', 'backend request failed', '503', 'unavailable'];

export function feedbackErrorKey(failure: unknown): string {
  if (isBackendAuthFailure(failure)) return 'feedback.error.signIn';
  if (isBackendTimeout(failure) || isRetryableBackendError(failure)) return 'feedback.error.unavailable';
  const message = (failure instanceof Error ? failure.message : String(failure)).toLowerCase();
  const mentions = (words: string[]) => words.some((word) => message.includes(word));
  if (mentions(SIGN_IN_WORDS)) return 'feedback.error.signIn';
  if (mentions(DETAIL_WORDS)) return 'feedback.error.moreDetail';
  if (mentions(UNAVAILABLE_WORDS)) return 'feedback.error.unavailable';
  return 'feedback.error.generic';
}
