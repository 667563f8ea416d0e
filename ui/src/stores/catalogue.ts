// The server's model catalogue and app configuration as the workspace holds
// them, the installation registration after sign-in, and the one way every
// backend product call of the store is made.
import { isObject } from '../conversation/values';
import { APP_VERSION } from '../foundation/buildSettings';
import { isDesktopHost } from '../foundation/commands';
import { type BackendCommandConfig, modelDisplayName, modelIdOrDefault } from '../foundation/connection';
import { currentLocale, t } from '../foundation/locale';
import { getAppConfig, getModels, postAppConfigState, registerInstallation } from '../foundation/native';
import { getAccessToken, getRefreshToken, isAuthFailure, refreshSession } from '../session/store';
import { connectionFor, type ModelCatalogEntry, readModelCatalogCache, type Settings, writeModelCatalogCache } from './settings';
import type { WorkspaceApi } from './workspaceState';

const LOGIN_REQUIRED = 'Corvi login is required before calling Corvi-Server product APIs.';
// Names this client kind to the server in the installation's metadata.
const CLIENT_SURFACE = 'corvi-desktop-webview';
const CHANNEL = 'alpha';

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

// The connection of a backend call made for these settings with the sign-in
// session's tokens.
export function settingsBackendConfig(settings: Settings): BackendCommandConfig {
  return connectionFor(settings, { accessToken: getAccessToken(), refreshToken: getRefreshToken() });
}

// A backend call that needs the sign-in: without an access token it fails at
// once with `loginRequired`; on an authorisation failure the session is
// refreshed once and the call repeated once with the fresh tokens.
export async function callWithSession<T>(
  settings: Settings,
  loginRequired: string,
  call: (connection: BackendCommandConfig) => Promise<T>,
): Promise<T> {
  if (!getAccessToken()) throw new Error(loginRequired);
  const first = settingsBackendConfig(settings);
  try {
    return await call(first);
  } catch (error) {
    if (!isAuthFailure(error) || !getRefreshToken()) throw error;
    await refreshSession(first);
    return call(settingsBackendConfig(settings));
  }
}

export const callBackendWithAuth = <T>(settings: Settings, call: (connection: BackendCommandConfig) => Promise<T>) =>
  callWithSession(settings, LOGIN_REQUIRED, call);

export async function refreshRemoteAppConfig(api: WorkspaceApi): Promise<void> {
  const { settings } = api.getState();
  if (!settings.backendEnabled) {
    api.setState({ remoteAppConfig: undefined, remoteAppConfigStatus: { state: 'error', message: t('errors.appConfig.serverDisabled') } });
    return;
  }
  api.setState({ remoteAppConfigStatus: { state: 'loading', message: t('errors.appConfig.loading') } });
  try {
    const config = await callBackendWithAuth(settings, getAppConfig);
    if (config === undefined || config === null) throw new Error(t('errors.appConfig.requiresDesktop'));
    if (!isObject(config)) throw new Error(t('errors.appConfig.invalid'));
    api.setState({ remoteAppConfig: config, remoteAppConfigStatus: { state: 'ready', message: '' } });
  } catch (error) {
    api.setState({ remoteAppConfig: undefined, remoteAppConfigStatus: { state: 'error', message: errorText(error) } });
  }
}

interface ServerCatalogue {
  ids: string[];
  entries: Record<string, ModelCatalogEntry>;
  defaultModel?: string;
}

function readCatalogue(answer: unknown): ServerCatalogue {
  const raw = isObject(answer) ? answer : {};
  const ids: string[] = [];
  const entries: Record<string, ModelCatalogEntry> = {};
  for (const item of Array.isArray(raw.data) ? raw.data : []) {
    const id = isObject(item) && typeof item.id === 'string' ? item.id.trim() : '';
    if (!id || ids.includes(id)) continue;
    ids.push(id);
    entries[id] = {
      displayName: isObject(item) && typeof item.displayName === 'string' ? item.displayName : '',
      description: isObject(item) && typeof item.description === 'string' ? item.description : '',
    };
  }
  const defaultModel = raw.defaultModel === undefined ? undefined : modelIdOrDefault(raw.defaultModel);
  return { ids, entries, ...(defaultModel && ids.includes(defaultModel) ? { defaultModel } : {}) };
}

export async function refreshModelCatalog(
  api: WorkspaceApi,
  persist: () => void,
  options: { readOnlyWorkspace?: boolean } = {},
): Promise<void> {
  const before = api.getState();
  const current = before.settings.modelId || 'corvi-lite';
  const address = before.settings.backendBaseUrl;
  const cache = readModelCatalogCache(address);
  const fallback = cache?.models ?? (before.availableModels.length > 0 ? before.availableModels : [current]);
  if (!before.settings.backendEnabled) {
    api.setState({
      availableModels: fallback,
      modelCatalogStatus: { state: 'error', message: t(cache ? 'errors.models.serverDisabledSaved' : 'errors.models.serverDisabled') },
    });
    return;
  }
  const wasReady = before.modelCatalogStatus.state === 'ready';
  api.setState({ availableModels: fallback, modelCatalogStatus: { state: 'loading', message: t('errors.models.loading') } });
  try {
    const answer = await callBackendWithAuth(before.settings, getModels);
    if (answer === undefined || answer === null) throw new Error(t('errors.models.requiresDesktop'));
    const catalogue = readCatalogue(answer);
    if (catalogue.ids.length === 0) throw new Error(t('errors.models.offline'));
    const fresh = catalogue.defaultModel ?? catalogue.ids[0]!;
    const state = api.getState();
    const settings = catalogue.ids.includes(state.settings.modelId) ? state.settings : { ...state.settings, modelId: fresh };
    let switched = false;
    const sessions = state.sessions.map((conversation) => {
      if (catalogue.ids.includes(conversation.modelId || settings.modelId)) return conversation;
      switched = true;
      return { ...conversation, modelId: fresh, modelUnavailable: true as const };
    });
    api.setState({
      availableModels: catalogue.ids,
      defaultModelId: fresh,
      modelCatalogEntries: catalogue.entries,
      sessions,
      settings,
      modelCatalogStatus: {
        state: 'ready',
        message: switched
          ? t('errors.models.switchedDefault', {
              model: modelDisplayName(fresh, Object.entries(catalogue.entries).map(([id, entry]) => ({ id, ...entry }))),
            })
          : t('errors.models.loaded', { count: catalogue.ids.length }),
      },
    });
    writeModelCatalogCache(address, catalogue.ids, catalogue.defaultModel, catalogue.entries);
    if (!options.readOnlyWorkspace && (switched || settings !== state.settings)) persist();
  } catch (error) {
    const message = cache
      ? t('errors.models.offlineSaved', { time: new Date(cache.fetchedAt).toLocaleString(currentLocale()) })
      : wasReady
        ? t('errors.models.offlineLast')
        : isAuthFailure(error)
          ? t('errors.models.signIn')
          : t('errors.models.offline');
    api.setState({ availableModels: fallback, modelCatalogStatus: { state: 'error', message } });
  }
}

const objectOrAbsent = (value: unknown) => (isObject(value) ? value : undefined);
const platformName = () => (typeof navigator !== 'undefined' && navigator.platform) || 'macOS';

// Registers the installation and acknowledges the configuration version.
export async function syncProductState(settings: Settings): Promise<void> {
  if (!settings.backendEnabled || !isDesktopHost() || !getAccessToken()) return;
  try {
    const registered = await callBackendWithAuth(settings, (connection) =>
      registerInstallation(connection, {
        deviceName: 'Corvi Desktop',
        appVersion: APP_VERSION,
        platform: platformName(),
        channel: CHANNEL,
        metadata: { surface: CLIENT_SURFACE, backendBaseUrl: connection.baseUrl, modelId: connection.modelId },
      }),
    );
    if (registered === undefined || registered === null) return;
    const config = objectOrAbsent(await callBackendWithAuth(settings, getAppConfig));
    const version = typeof config?.version === 'string' ? config.version.trim() : '';
    if (!config || !version) return;
    const channel = typeof config.channel === 'string' && config.channel.trim() ? config.channel.trim() : CHANNEL;
    await callBackendWithAuth(settings, (connection) =>
      postAppConfigState(connection, {
        configVersion: version,
        appVersion: APP_VERSION,
        channel,
        metadata: {
          features: objectOrAbsent(config.features),
          vadudoze: objectOrAbsent(config.vadudoze),
          models: objectOrAbsent(config.models),
        },
      }),
    );
  } catch (error) {
    console.warn('Failed to sync Corvi-Server product state', error);
  }
}
