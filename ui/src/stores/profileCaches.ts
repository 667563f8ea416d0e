// Sixty-second caches of the credit ledger and the readiness answer, so a
// turn starts without waiting for either; a background subscription keeps
// them warm.
import type { BackendCommandConfig } from '../foundation/connection';
import { getCredits, getReady } from '../foundation/native';
import { AUTH_CHANGED } from '../session/store';

// The page event that tells every credit display the balance changed.
export const CREDITS_UPDATED = 'corvi-credits-updated';
export const dispatchCreditsUpdated = (balance: number | undefined) =>
  window.dispatchEvent(new CustomEvent(CREDITS_UPDATED, { detail: { balance } }));

export const CACHE_LIFETIME_MS = 60_000;
export const WARM_INTERVAL_MS = 30_000;

interface Entry {
  key: string;
  value: unknown;
  expiresAt: number;
  pending?: Promise<unknown>;
}

const keyOf = (connection: BackendCommandConfig) =>
  JSON.stringify([connection.baseUrl, connection.installationId, connection.authorizationToken]);

function timedCache(fetch: (connection: BackendCommandConfig) => Promise<unknown>) {
  let entry: Entry = { key: '', value: undefined, expiresAt: 0 };
  return {
    read(connection: BackendCommandConfig): Promise<unknown> {
      const key = keyOf(connection);
      if (entry.key !== key) entry = { key, value: undefined, expiresAt: 0 };
      if (entry.expiresAt > Date.now()) return Promise.resolve(entry.value);
      if (entry.pending) return entry.pending;
      const current = entry;
      const pending = fetch(connection).then(
        (value) => {
          if (value !== undefined && value !== null) {
            current.value = value;
            current.expiresAt = Date.now() + CACHE_LIFETIME_MS;
          }
          current.pending = undefined;
          return value;
        },
        (error: unknown) => {
          current.pending = undefined;
          throw error;
        },
      );
      current.pending = pending;
      return pending;
    },
    clear(): void {
      entry = { key: '', value: undefined, expiresAt: 0 };
    },
  };
}

const credits = timedCache((connection) => getCredits(connection, { limit: 1 }));
const readiness = timedCache((connection) => getReady(connection));

export const cachedCredits = (connection: BackendCommandConfig) => credits.read(connection);
export const cachedReadiness = (connection: BackendCommandConfig) => readiness.read(connection);

export function clearProfileCaches(): void {
  credits.clear();
  readiness.clear();
}

function readBoth(connection: BackendCommandConfig): void {
  if (!connection.authorizationToken?.trim()) return;
  cachedCredits(connection).catch(() => {});
  cachedReadiness(connection).catch(() => {});
}

export function refreshProfileCaches(connection: BackendCommandConfig): void {
  clearProfileCaches();
  readBoth(connection);
}

export function warmProfileCaches(source: () => BackendCommandConfig, intervalMs = WARM_INTERVAL_MS): () => void {
  const warm = () => readBoth(source());
  const refresh = () => refreshProfileCaches(source());
  warm();
  const timer = setInterval(warm, intervalMs);
  window.addEventListener('online', warm);
  window.addEventListener('focus', warm);
  window.addEventListener(AUTH_CHANGED, refresh);
  return () => {
    clearInterval(timer);
    window.removeEventListener('online', warm);
    window.removeEventListener('focus', warm);
    window.removeEventListener(AUTH_CHANGED, refresh);
    clearProfileCaches();
  };
}
