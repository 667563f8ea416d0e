// The interface's settings record and the model catalogue cache kept per
// server address in browser storage.
import { DEFAULT_BASE_URL } from '../foundation/buildSettings';
import {
  type BackendCommandConfig,
  baseUrlFor,
  DEFAULT_MODEL_ID,
  installationIdFor,
  modelIdOrDefault,
  storedInstallationId,
} from '../foundation/connection';
import { isObject, type JsonObject } from '../conversation/values';
import { readJson, writeJson } from './browserStorage';

export type DeliveryChecks = 'baseline' | 'craft-only' | 'off';
export type ToolExecution = 'host' | 'webview';

export interface Settings {
  deliveryChecks: DeliveryChecks;
  modelId: string;
  backendEnabled: boolean;
  backendBaseUrl: string;
  installationId: string;
  aeServerRoot: string;
  autoRenameSessions: boolean;
  quickCorviShortcut: string;
  toolExecution: ToolExecution;
  tieredAeTools: boolean;
  planAutoApproveSeconds: 0 | 3 | 6 | 10;
  developerMode: boolean;
  imageReuseEnabled: boolean;
  [key: string]: unknown;
}

export const SETTINGS_STORAGE_KEY = 'corvi.desktop.settings.v1';
export const MODEL_CATALOG_PREFIX = 'corvi.desktop.modelCatalog.v1.';
export const DEFAULT_QUICK_SHORTCUT = 'CommandOrControl+Shift+Space';

export function defaultSettings(): Settings {
  return {
    deliveryChecks: 'baseline',
    modelId: DEFAULT_MODEL_ID,
    backendEnabled: true,
    backendBaseUrl: DEFAULT_BASE_URL,
    installationId: storedInstallationId(),
    aeServerRoot: '',
    autoRenameSessions: true,
    quickCorviShortcut: DEFAULT_QUICK_SHORTCUT,
    toolExecution: 'host',
    tieredAeTools: true,
    planAutoApproveSeconds: 0,
    developerMode: false,
    imageReuseEnabled: true,
  };
}

// "webview" only for a developer who chose it.
export function toolExecutionFor(settings: { developerMode?: unknown; toolExecution?: unknown }): ToolExecution {
  return settings.developerMode === true && settings.toolExecution === 'webview' ? 'webview' : 'host';
}

const DELIVERY_CHECKS: readonly string[] = ['craft-only', 'off'];
const PLAN_SECONDS: readonly unknown[] = [3, 6, 10];

// Unknown keys survive (a newer build may have written them); `harness` is an
// old key that no longer means anything.
export function normaliseSettings(value: unknown): Settings {
  const raw: JsonObject = isObject(value) ? { ...value } : {};
  delete raw.harness;
  const defaults = defaultSettings();
  const kept = <K extends keyof Settings>(key: K, valid: (v: unknown) => boolean): Settings[K] =>
    (valid(raw[key as string]) ? raw[key as string] : defaults[key]) as Settings[K];
  const isBoolean = (v: unknown) => typeof v === 'boolean';
  const isString = (v: unknown) => typeof v === 'string';
  const developerMode = raw.developerMode === true;
  return {
    ...raw,
    deliveryChecks: DELIVERY_CHECKS.includes(raw.deliveryChecks as string)
      ? (raw.deliveryChecks as DeliveryChecks)
      : 'baseline',
    modelId: modelIdOrDefault(raw.modelId),
    backendEnabled: kept('backendEnabled', isBoolean),
    backendBaseUrl: baseUrlFor(typeof raw.backendBaseUrl === 'string' ? raw.backendBaseUrl : undefined, undefined),
    installationId: installationIdFor(raw.installationId),
    aeServerRoot: kept('aeServerRoot', isString),
    autoRenameSessions: kept('autoRenameSessions', isBoolean),
    quickCorviShortcut: kept('quickCorviShortcut', isString),
    toolExecution: toolExecutionFor({ developerMode, toolExecution: raw.toolExecution }),
    tieredAeTools: kept('tieredAeTools', isBoolean),
    planAutoApproveSeconds: PLAN_SECONDS.includes(raw.planAutoApproveSeconds)
      ? (raw.planAutoApproveSeconds as Settings['planAutoApproveSeconds'])
      : 0,
    developerMode,
    imageReuseEnabled: raw.imageReuseEnabled !== false,
  };
}

export function readBrowserSettings(): Settings | undefined {
  const stored = readJson(SETTINGS_STORAGE_KEY);
  return isObject(stored) ? normaliseSettings(stored) : undefined;
}

export function writeBrowserSettings(settings: Settings): void {
  writeJson(SETTINGS_STORAGE_KEY, settings);
}

// The connection of every backend call made on behalf of these settings.
export function connectionFor(
  settings: Settings,
  tokens: { accessToken?: string; refreshToken?: string },
): BackendCommandConfig {
  return {
    baseUrl: baseUrlFor(settings.backendBaseUrl, undefined),
    authorizationToken: tokens.accessToken,
    refreshToken: tokens.refreshToken,
    installationId: installationIdFor(settings.installationId),
    modelId: settings.modelId || DEFAULT_MODEL_ID,
    imageReuseEnabled: settings.imageReuseEnabled !== false,
  };
}

// ---- model catalogue cache -------------------------------------------------

export interface ModelCatalogEntry {
  displayName: string;
  description: string;
}

export interface ModelCatalogCache {
  backendBaseUrl: string;
  fetchedAt: string;
  models: string[];
  defaultModel?: string;
  entries: Record<string, ModelCatalogEntry>;
}

const catalogKey = (address: string) => MODEL_CATALOG_PREFIX + encodeURIComponent(baseUrlFor(address, undefined));

function entryOf(value: unknown): ModelCatalogEntry {
  const raw = isObject(value) ? value : {};
  return {
    displayName: typeof raw.displayName === 'string' ? raw.displayName : '',
    description: typeof raw.description === 'string' ? raw.description : '',
  };
}

export function readModelCatalogCache(address: string): ModelCatalogCache | undefined {
  const raw = readJson(catalogKey(address));
  if (!isObject(raw) || typeof raw.fetchedAt !== 'string' || !Array.isArray(raw.models)) return undefined;
  const models = [...new Set(raw.models.map(modelIdOrDefault))];
  if (models.length === 0) return undefined;
  const rawEntries = isObject(raw.entries) ? raw.entries : {};
  const entries = Object.fromEntries(Object.entries(rawEntries).map(([id, entry]) => [id, entryOf(entry)]));
  const defaultModel = raw.defaultModel === undefined ? undefined : modelIdOrDefault(raw.defaultModel);
  return {
    backendBaseUrl: typeof raw.backendBaseUrl === 'string' ? raw.backendBaseUrl : address,
    fetchedAt: raw.fetchedAt,
    models,
    ...(defaultModel && models.includes(defaultModel) ? { defaultModel } : {}),
    entries,
  };
}

export function writeModelCatalogCache(
  address: string,
  models: readonly string[],
  defaultModel: string | undefined,
  entries: Record<string, ModelCatalogEntry>,
): void {
  if (models.length === 0) return;
  writeJson(catalogKey(address), {
    backendBaseUrl: baseUrlFor(address, undefined),
    fetchedAt: new Date().toISOString(),
    models,
    ...(defaultModel && models.includes(defaultModel) ? { defaultModel } : {}),
    entries,
  });
}
