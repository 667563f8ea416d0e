// Backend commands. Each carries the connection settings; failures arrive as
// `CorviBackendCommandError` where the native side sent the structured form.
// The session file and sign-in commands are the session store's own.
import { APP_VERSION } from '../buildSettings';
import { callBackendCommand } from '../commands';
import type { BackendCommandConfig } from '../connection';
import { whenHost } from './host';

type Config = BackendCommandConfig;
type Request = Record<string, unknown>;

// Account and configuration.
export const getReady = (config: Config) => whenHost(() => callBackendCommand('backend_get_ready', { config }));
export const getModels = (config: Config) => whenHost(() => callBackendCommand('backend_get_models', { config }));
export const getAppConfig = (config: Config) => whenHost(() => callBackendCommand('backend_get_app_config', { config }));
export const postAppConfigState = (config: Config, request: Request) =>
  whenHost(() => callBackendCommand('backend_post_app_config_state', { config, request }));
export const registerInstallation = (config: Config, request: Request = {}) =>
  whenHost(() => callBackendCommand('backend_register_installation', { config, request }));
export const getProfile = (config: Config) => whenHost(() => callBackendCommand('backend_get_profile', { config }));
export const patchProfile = (config: Config, request: Request) =>
  whenHost(() => callBackendCommand('backend_patch_profile', { config, request }));
export const uploadProfileAvatar = (config: Config, request: Request) =>
  whenHost(() => callBackendCommand('backend_upload_profile_avatar', { config, request }));
export const submitFeedback = (config: Config, request: Request) =>
  whenHost(() => callBackendCommand('backend_submit_feedback', { config, request }));
export const responsesSmoke = (config: Config) => whenHost(() => callBackendCommand('backend_responses_smoke', { config }));

// Credits and billing.
export const getCredits = (config: Config, request: Request = {}) =>
  whenHost(() => callBackendCommand('backend_get_credits', { config, request }));
export const getBillingPackages = (config: Config) =>
  whenHost(() => callBackendCommand('backend_get_billing_packages', { config }));
export const createBillingOrder = (config: Config, request: Request) =>
  whenHost(() => callBackendCommand('backend_create_billing_order', { config, request }));
export const getBillingOrder = (config: Config, orderId: string) =>
  whenHost(() => callBackendCommand('backend_get_billing_order', { config, orderId }));
export const listBillingOrders = (config: Config, request: Request = {}) =>
  whenHost(() => callBackendCommand('backend_list_billing_orders', { config, request }));

// Conversations on the server.
export const getResponse = (config: Config, responseId: string) =>
  whenHost(() => callBackendCommand('backend_get_response', { config, responseId }));
export const listConversationResponses = (config: Config, conversationId: string) =>
  whenHost(() => callBackendCommand('backend_list_conversation_responses', { config, conversationId }));
export const listConversations = (config: Config, options: { archived?: boolean; page?: boolean; cursor?: string } = {}) =>
  whenHost(() =>
    callBackendCommand('backend_list_conversations', {
      config,
      ...(options.archived ? { archived: 'only' } : {}),
      ...(options.page ? { page: true, ...(options.cursor ? { cursor: options.cursor } : {}) } : {}),
    }),
  );
export const patchConversation = (config: Config, request: Request) =>
  whenHost(() => callBackendCommand('backend_patch_conversation', { config, request }));

// Memory on the server (no host test: the memory sync decides).
export const memoryRequest = (config: Config, method: 'GET' | 'PUT' | 'DELETE', kind?: string, body?: unknown) =>
  callBackendCommand('backend_memory_request', { config, method, kind, body });

// VadudOze and plugins.
export const getVadudozeCatalog = (config: Config, channel = 'alpha') =>
  whenHost(() => callBackendCommand('backend_get_vadudoze_catalog', { config, channel }));
export const getVadudozeSkill = (config: Config, skillId: string) =>
  whenHost(() => callBackendCommand('backend_get_vadudoze_skill', { config, skillId }));
export const vadudozeVersions = (config: Config, skillId: string, corviVersion = APP_VERSION) =>
  whenHost(() => callBackendCommand('backend_vadudoze_versions', { config, skillId, corviVersion }));
export const getVadudozeManifest = (config: Config, skillId: string, version: string) =>
  whenHost(() => callBackendCommand('backend_get_vadudoze_manifest', { config, skillId, version }));
export const syncVadudoze = (config: Config, request: Request, installed: unknown[]) =>
  whenHost(() => callBackendCommand('backend_sync_vadudoze', { config, request, installed }));
export const getPluginMarketplace = (config: Config) =>
  callBackendCommand('backend_get_plugin_marketplace', { config });

// Attachments.
export const uploadAttachment = (config: Config, request: Request) =>
  whenHost(() => callBackendCommand('backend_upload_attachment', { config, request }));
export async function deleteAttachment(config: Config, attachmentId: string): Promise<unknown> {
  if (!attachmentId.trim()) return undefined;
  return whenHost(() => callBackendCommand('backend_delete_attachment', { config, request: { attachmentId } }));
}

// Billing of a harness turn the interface runs itself.
export const registerSessionTurn = (config: Config, sessionId: string, turnId: string) =>
  whenHost(() => callBackendCommand('backend_register_session_turn', { sessionId, turnId, config }));
