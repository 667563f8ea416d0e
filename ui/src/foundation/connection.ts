// The connection settings every backend command carries: where Corvi-Server
// is, who is asking (tokens from the session store) and from which
// installation, with which model.
import { DEFAULT_BASE_URL, DEV_INSTALLATION_PLACEHOLDER } from './buildSettings';

export interface BackendCommandConfig {
  baseUrl: string;
  authorizationToken?: string;
  refreshToken?: string;
  installationId: string;
  modelId: string;
  billingTurnId?: string;
  imageReuseEnabled?: boolean;
}

export interface DefaultConnection {
  backendEnabled: boolean;
  baseUrl: string;
  installationId: string;
  modelId: string;
}

export const DEFAULT_MODEL_ID = 'corvi-lite';
export const INSTALLATION_ID_STORAGE_KEY = 'corvi.desktop.installationId.v1';
// The id of a page without browser storage; nothing is stored.
export const NO_STORAGE_INSTALLATION_ID = 'corvi-installation-dev';

// Tokens come from the session store, which registers itself here so this
// module does not depend on it.
let sessionTokens: () => { accessToken?: string; refreshToken?: string } = () => ({});

export function setSessionTokenSource(source: typeof sessionTokens): void {
  sessionTokens = source;
}

function randomId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const digits = Math.random().toString(36).slice(2, 12).padEnd(10, '0');
  return `${Date.now().toString(36)}-${digits}`;
}

function usableId(value: unknown): string | undefined {
  const id = typeof value === 'string' ? value.trim() : '';
  return id && id !== DEV_INSTALLATION_PLACEHOLDER ? id : undefined;
}

// The id that identifies this installation to the server; made and stored on
// first use.
export function storedInstallationId(): string {
  let storage: Storage;
  try {
    storage = window.localStorage;
    const existing = usableId(storage.getItem(INSTALLATION_ID_STORAGE_KEY));
    if (existing) return existing;
  } catch {
    return NO_STORAGE_INSTALLATION_ID;
  }
  const id = `corvi-install-${randomId()}`;
  try {
    storage.setItem(INSTALLATION_ID_STORAGE_KEY, id);
  } catch {
    // Still usable for this page.
  }
  return id;
}

export function installationIdFor(value: unknown): string {
  return usableId(value) ?? storedInstallationId();
}

export function defaultConnection(): DefaultConnection {
  return {
    backendEnabled: DEFAULT_BASE_URL !== '',
    baseUrl: DEFAULT_BASE_URL,
    installationId: storedInstallationId(),
    modelId: DEFAULT_MODEL_ID,
  };
}

export function currentConnection(overrides: Partial<BackendCommandConfig> = {}): BackendCommandConfig {
  const tokens = sessionTokens();
  const config: BackendCommandConfig = {
    baseUrl: DEFAULT_BASE_URL,
    authorizationToken: tokens.accessToken,
    refreshToken: tokens.refreshToken,
    installationId: storedInstallationId(),
    modelId: DEFAULT_MODEL_ID,
  };
  for (const [key, value] of Object.entries(overrides)) {
    if (value !== undefined) Object.assign(config, { [key]: value });
  }
  return config;
}

// Plain http to the loopback interface on the development server's ports.
const LOCAL_DEVELOPMENT = /^http:\/\/(?:127\.0\.0\.1|localhost):(?:8787|8790)\/?$/i;

export function isLocalDevelopmentAddress(value: string): boolean {
  return LOCAL_DEVELOPMENT.test(value.trim());
}

export function baseUrlFor(settingsValue: string | undefined, preferred: string | undefined): string {
  if (preferred?.trim()) return preferred;
  const value = settingsValue?.trim() ?? '';
  return value === '' || isLocalDevelopmentAddress(value) ? DEFAULT_BASE_URL : value;
}

export function modelIdOrDefault(value: unknown): string {
  const id = typeof value === 'string' ? value.trim() : '';
  return id.startsWith('corvi-') ? id : DEFAULT_MODEL_ID;
}

export interface ModelEntry {
  id: string;
  displayName?: string;
  description?: string;
}

function entryOf(id: string, catalogue: readonly ModelEntry[] | undefined): ModelEntry | undefined {
  return catalogue?.find((entry) => entry.id === id);
}

export function modelDisplayName(id: string, catalogue?: readonly ModelEntry[]): string {
  const named = entryOf(id, catalogue)?.displayName?.trim();
  if (named) return named;
  return id
    .split(/[-_]/)
    .map((part) => part.charAt(0).toUpperCase() + part.slice(1))
    .join('-');
}

export function modelDescription(id: string, catalogue?: readonly ModelEntry[]): string {
  return entryOf(id, catalogue)?.description?.trim() ?? '';
}

// The part of the default connection sent where no token may go.
export function anonymousConfig(connection: DefaultConnection = defaultConnection()): BackendCommandConfig {
  return { baseUrl: connection.baseUrl, installationId: connection.installationId, modelId: connection.modelId };
}
