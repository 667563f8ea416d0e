// Sign-in through the Olvane account provider in the system browser: start a
// hand-off at Corvi-Server, open the provider's page, poll until the browser
// side is done, then exchange the ticket for a Corvi session. The verifier
// never leaves this page except to Corvi-Server, which checks it against the
// challenge sent at the start.
import { openInSystemBrowser } from '../foundation/browser';
import { OLVANE_CLIENT_ID, OLVANE_PORTAL_ORIGIN, APP_VERSION } from '../foundation/buildSettings';
import { callBackendCommand, isDesktopHost } from '../foundation/commands';
import type { BackendCommandConfig } from '../foundation/connection';
import { asObject, type CorviSession, parseUser, trimmed } from '../session/model';

export type OlvaneIntent = 'login' | 'register';
export type AuthEntryMode = 'legacy' | 'dual' | 'olvane-default';

export interface OlvaneProvider {
  enabled: boolean;
  configured: boolean;
  authEntryMode: AuthEntryMode;
  autoProvision: boolean;
  registrationAvailable: boolean;
  issuer?: string;
  accountUrl?: string;
}

export interface StartResult {
  sessionId: string;
  authorizationUrl: string;
  expiresAt: string;
  pollAfterMs: number;
}

export type HandoffStatus = 'pending' | 'authorized' | 'completed' | 'expired' | 'failed' | 'unlinked';

export interface StatusAnswer {
  status: HandoffStatus;
  ticket?: string;
  expiresAt?: string;
  pollAfterMs?: number;
  errorCode?: string;
  message?: string;
}

export type UnmappedReason =
  | 'identity_conflict'
  | 'existing_corvi_account'
  | 'new_user_registration_required'
  | 'existing_corvi_profile_unlinked';

export type UnmappedOutcome = { kind: 'unmapped'; reason: UnmappedReason; message: string };
export type Outcome = { kind: 'session'; session: CorviSession } | UnmappedOutcome;

export class DesktopOlvaneAuthError extends Error {
  readonly code: string;
  constructor(message: string, code: string) {
    super(message);
    this.name = 'DesktopOlvaneAuthError';
    this.code = code;
  }
}

export const CANCELLED_MESSAGE = 'Olvane sign-in was cancelled.';

export function cancellation(): Error {
  const error = new Error(CANCELLED_MESSAGE);
  error.name = 'AbortError';
  return error;
}

export function isCancellation(error: unknown): boolean {
  return error instanceof Error && error.name === 'AbortError';
}

// ---- provider configuration ------------------------------------------------

// The address in its normalised form when it is an https address on the
// portal's origin exactly.
export function portalAddress(value: unknown): string | undefined {
  if (typeof value !== 'string') return undefined;
  try {
    const url = new URL(value);
    return url.protocol === 'https:' && url.origin === OLVANE_PORTAL_ORIGIN ? url.href : undefined;
  } catch {
    return undefined;
  }
}

const ENTRY_MODES: readonly string[] = ['legacy', 'dual', 'olvane-default'];

export function readProviderConfig(answer: unknown): OlvaneProvider {
  const raw = asObject(asObject(asObject(answer).identity).olvane);
  const enabled = raw.enabled === true;
  const configured = raw.configured === true;
  const mode = ENTRY_MODES.includes(raw.authEntryMode as string)
    ? (raw.authEntryMode as AuthEntryMode)
    : enabled && configured
      ? 'dual'
      : 'legacy';
  const provider: OlvaneProvider = {
    enabled,
    configured,
    authEntryMode: mode,
    autoProvision: raw.autoProvision === true,
    registrationAvailable: raw.registrationAvailable === true,
  };
  const issuer = portalAddress(raw.issuer);
  const accountUrl = portalAddress(raw.accountUrl);
  if (issuer) provider.issuer = issuer;
  if (accountUrl) provider.accountUrl = accountUrl;
  return provider;
}

export function browserSignInAvailable(provider: OlvaneProvider | undefined): boolean {
  return !!provider && provider.enabled && provider.configured && provider.authEntryMode !== 'legacy';
}

// ---- failures --------------------------------------------------------------

const OLVANE_CODE = /\b(olvane_[a-z0-9_]+|corvi_user_disabled)\b/i;
const SERVER_TROUBLE = /backend returned 5\d\d|network|fetch|time ?out|timed ?out|bad gateway|service unavailable/i;
const TRANSIENT = /temporarily unavailable|network|time ?out|timed ?out|\b5\d\d\b/i;

function messageOf(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return typeof failure === 'string' ? failure : String(asObject(failure).message ?? '');
}

export function mapFailure(failure: unknown, fallback: string): DesktopOlvaneAuthError {
  const message = messageOf(failure);
  const own = failure instanceof DesktopOlvaneAuthError ? failure.code : '';
  const code = own || (OLVANE_CODE.exec(message)?.[1]?.toLowerCase() ?? '');
  if (code === 'olvane_registration_disabled') {
    return new DesktopOlvaneAuthError('Olvane registration is not available yet.', code);
  }
  if (code === 'olvane_identity_conflict') {
    return new DesktopOlvaneAuthError('This Olvane identity is already connected to another Corvi account.', code);
  }
  if (code === 'corvi_user_disabled') {
    return new DesktopOlvaneAuthError('This Corvi account is disabled. Contact support if this is unexpected.', code);
  }
  if (SERVER_TROUBLE.test(message)) {
    return new DesktopOlvaneAuthError(
      'Corvi-Server is temporarily unavailable. Try again in a moment.',
      code || 'olvane_server_unavailable',
    );
  }
  if (failure instanceof DesktopOlvaneAuthError) return failure;
  return new DesktopOlvaneAuthError(fallback, code);
}

function isTransient(error: DesktopOlvaneAuthError): boolean {
  return error.code === 'olvane_server_unavailable' || TRANSIENT.test(error.message);
}

const UNLINKED_MESSAGE =
  'This Olvane sign-in is not connected to a Corvi profile. Contact Corvi support to connect your existing profile; no Corvi data was changed.';

export function unmappedOutcome(code: string | undefined, intent: OlvaneIntent): UnmappedOutcome | undefined {
  switch (code) {
    case 'olvane_identity_conflict':
      return {
        kind: 'unmapped',
        reason: 'identity_conflict',
        message:
          'This Olvane identity is already connected to a different Corvi account. Your existing Corvi data was not changed.',
      };
    case 'olvane_email_held_by_corvi_profile':
      return {
        kind: 'unmapped',
        reason: 'existing_corvi_account',
        message:
          'You already have a Corvi account with this email. Contact Corvi support to connect your Olvane sign-in to it; no Corvi data was changed.',
      };
    case 'olvane_identity_unlinked':
    case 'olvane_registration_disabled':
      return intent === 'register'
        ? {
            kind: 'unmapped',
            reason: 'new_user_registration_required',
            message:
              'New Corvi account registration through Olvane is not available yet. No empty Corvi account was created.',
          }
        : { kind: 'unmapped', reason: 'existing_corvi_profile_unlinked', message: UNLINKED_MESSAGE };
    default:
      return undefined;
  }
}

// ---- verifier and challenge ------------------------------------------------

function base64Url(bytes: Uint8Array): string {
  let binary = '';
  for (const byte of bytes) binary += String.fromCharCode(byte);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

function secureCrypto(): Crypto {
  if (typeof crypto === 'undefined' || typeof crypto.getRandomValues !== 'function' || !crypto.subtle) {
    throw new DesktopOlvaneAuthError(
      'Secure browser authentication is unavailable in this runtime.',
      'secure_random_unavailable',
    );
  }
  return crypto;
}

export const VERIFIER_BYTES = 32;

export async function makeVerifier(
  random: (bytes: Uint8Array) => Uint8Array = (b) => secureCrypto().getRandomValues(b),
): Promise<{ verifier: string; challenge: string }> {
  const subtle = secureCrypto().subtle;
  const bytes = random(new Uint8Array(VERIFIER_BYTES));
  if (bytes.length < VERIFIER_BYTES) {
    throw new DesktopOlvaneAuthError(
      'The browser authentication handoff did not contain enough entropy.',
      'handoff_entropy_too_short',
    );
  }
  const verifier = base64Url(bytes);
  const digest = await subtle.digest('SHA-256', new TextEncoder().encode(verifier));
  return { verifier, challenge: base64Url(new Uint8Array(digest)) };
}

function exchangeRequestId(): string {
  const c = secureCrypto();
  return typeof c.randomUUID === 'function' ? c.randomUUID() : base64Url(c.getRandomValues(new Uint8Array(24)));
}

// ---- the hand-off ----------------------------------------------------------

export const POLL_DEFAULT_MS = 1000;
export const POLL_MIN_MS = 250;
export const POLL_MAX_MS = 30_000;

export function clampPollInterval(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return POLL_DEFAULT_MS;
  return Math.round(Math.min(POLL_MAX_MS, Math.max(POLL_MIN_MS, value)));
}

interface Transaction {
  verifier: string;
  exchangeRequestId: string;
  intent: OlvaneIntent;
  ticket?: string;
}

const transactions = new WeakMap<StartResult, Transaction>();
const waits = new Map<string, Promise<Outcome>>();

export interface StartOptions {
  intent?: OlvaneIntent;
  passwordRecovery?: boolean;
  claimExistingCorviProfile?: boolean;
  signal?: AbortSignal;
}

function checkSignal(signal: AbortSignal | undefined): void {
  if (signal?.aborted) throw cancellation();
}

export function platformName(userAgent: string = navigator.userAgent): string {
  const agent = userAgent.toLowerCase();
  if (agent.includes('windows')) return 'windows';
  if (agent.includes('mac os') || agent.includes('macintosh')) return 'macos';
  if (agent.includes('linux')) return 'linux';
  return 'unknown';
}

// Status and exchange calls never carry the session's tokens.
function withoutTokens(config: BackendCommandConfig): BackendCommandConfig {
  const { authorizationToken: _access, refreshToken: _refresh, ...rest } = config;
  return rest;
}

function requireHost(message: string): void {
  if (!isDesktopHost()) throw new DesktopOlvaneAuthError(message, 'desktop_runtime_required');
}

function validTime(value: string | undefined): number | undefined {
  if (!value) return undefined;
  const time = Date.parse(value);
  return Number.isNaN(time) ? undefined : time;
}

export async function startOlvaneSignIn(config: BackendCommandConfig, options: StartOptions = {}): Promise<StartResult> {
  const { intent = 'login', passwordRecovery, claimExistingCorviProfile, signal } = options;
  checkSignal(signal);
  if (!isDesktopHost()) {
    throw new DesktopOlvaneAuthError(
      'System-browser Olvane sign-in requires the Corvi desktop app.',
      'desktop_runtime_required',
    );
  }
  if (!config.installationId?.trim()) {
    throw new DesktopOlvaneAuthError(
      'Corvi installation id is required before starting Olvane sign-in.',
      'installation_id_required',
    );
  }
  const { verifier, challenge } = await makeVerifier();
  checkSignal(signal);
  const request = {
    client: OLVANE_CLIENT_ID,
    handoffChallenge: challenge,
    handoffChallengeMethod: 'S256',
    appVersion: APP_VERSION,
    platform: platformName(),
    installationId: config.installationId,
    ...(intent === 'register' ? { intent } : {}),
    ...(passwordRecovery ? { passwordRecovery: true } : {}),
    ...(claimExistingCorviProfile ? { claimExistingCorviProfile: true } : {}),
  };
  let answer: unknown;
  try {
    answer = await callBackendCommand('backend_desktop_olvane_start', { config, request });
  } catch (failure) {
    throw mapFailure(failure, 'Olvane sign-in could not start.');
  }
  checkSignal(signal);
  const raw = asObject(answer);
  const sessionId = trimmed(raw.sessionId) ?? trimmed(raw.session_id);
  const authorizationUrl = portalAddress(raw.authorizationUrl ?? raw.authorization_url);
  const expiresAt = trimmed(raw.expiresAt) ?? trimmed(raw.expires_at);
  if (!sessionId || !authorizationUrl || !expiresAt) {
    throw new DesktopOlvaneAuthError(
      'Corvi-Server Olvane sign-in response is missing sessionId, authorizationUrl, or expiresAt.',
      'invalid_start_response',
    );
  }
  const expiry = validTime(expiresAt);
  if (expiry === undefined) {
    throw new DesktopOlvaneAuthError('Corvi-Server returned an invalid Olvane sign-in expiry.', 'invalid_expiry');
  }
  if (expiry <= Date.now()) {
    throw new DesktopOlvaneAuthError('Corvi-Server returned an expired Olvane sign-in transaction.', 'olvane_transaction_expired');
  }
  const result: StartResult = {
    sessionId,
    authorizationUrl,
    expiresAt,
    pollAfterMs: clampPollInterval(raw.pollAfterMs ?? raw.poll_after_ms),
  };
  transactions.set(result, { verifier, exchangeRequestId: exchangeRequestId(), intent });
  try {
    checkSignal(signal);
    await openPortal(authorizationUrl);
  } catch (failure) {
    transactions.delete(result);
    throw failure;
  }
  return result;
}

export async function openPortal(address: string): Promise<void> {
  const safe = portalAddress(address);
  if (!safe) throw new DesktopOlvaneAuthError('Corvi-Server returned an unsafe Olvane portal URL.', 'unsafe_portal_url');
  if (!(await openInSystemBrowser(safe))) {
    throw new DesktopOlvaneAuthError('The Olvane account portal requires the Corvi desktop app.', 'desktop_runtime_required');
  }
}

export function parseStatus(answer: unknown): StatusAnswer {
  const raw = asObject(answer);
  const error = asObject(raw.error);
  const statusText = trimmed(raw.status)?.toLowerCase();
  const known: readonly string[] = ['pending', 'authorized', 'completed', 'expired', 'failed', 'unlinked'];
  const status: StatusAnswer = { status: known.includes(statusText ?? '') ? (statusText as HandoffStatus) : 'pending' };
  const ticket = trimmed(raw.ticket);
  const expiresAt = trimmed(raw.expiresAt) ?? trimmed(raw.expires_at);
  const poll = raw.pollAfterMs ?? raw.poll_after_ms;
  const errorCode = trimmed(error.code) ?? trimmed(raw.errorCode) ?? trimmed(raw.error_code);
  const message = trimmed(error.message) ?? trimmed(raw.message);
  if (ticket) status.ticket = ticket;
  if (expiresAt) status.expiresAt = expiresAt;
  if (typeof poll === 'number' && Number.isFinite(poll)) status.pollAfterMs = clampPollInterval(poll);
  if (errorCode) status.errorCode = errorCode;
  if (message) status.message = message;
  return status;
}

export interface WaitOptions {
  signal?: AbortSignal;
  onStatus?: (status: StatusAnswer) => void;
}

export function waitForOlvaneOutcome(
  config: BackendCommandConfig,
  start: StartResult,
  options: WaitOptions = {},
): Promise<Outcome> {
  const running = waits.get(start.sessionId);
  if (running) return running;
  const wait = pollForOutcome(withoutTokens(config), start, options).finally(() => {
    transactions.delete(start);
    waits.delete(start.sessionId);
  });
  waits.set(start.sessionId, wait);
  return wait;
}

// Waits `ms`, cut short by the deadline; a cancellation ends it at once.
function pause(ms: number, deadline: number, signal: AbortSignal | undefined): Promise<void> {
  checkSignal(signal);
  const delay = Math.max(0, Math.min(ms, deadline - Date.now()));
  return new Promise((resolve, reject) => {
    const onAbort = () => {
      clearTimeout(timer);
      reject(cancellation());
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, delay);
    signal?.addEventListener('abort', onAbort, { once: true });
  });
}

const EXPIRED = () => new DesktopOlvaneAuthError('Olvane sign-in expired. Start again.', 'olvane_transaction_expired');

async function pollForOutcome(config: BackendCommandConfig, start: StartResult, options: WaitOptions): Promise<Outcome> {
  const { signal, onStatus } = options;
  const transaction = transactions.get(start);
  if (!transaction) {
    throw new DesktopOlvaneAuthError(
      'This Olvane sign-in transaction is no longer available. Start again.',
      'olvane_transaction_missing',
    );
  }
  let deadline = validTime(start.expiresAt) ?? 0;
  let interval = start.pollAfterMs;
  while (Date.now() < deadline) {
    checkSignal(signal);
    if (transaction.ticket) {
      return { kind: 'session', session: await exchange(config, start, transaction, deadline, interval, signal) };
    }
    requireHost('Olvane sign-in polling requires the Corvi desktop app.');
    let answer: unknown;
    try {
      answer = await callBackendCommand('backend_desktop_olvane_session', {
        config,
        sessionId: start.sessionId,
        handoffVerifier: transaction.verifier,
      });
    } catch (failure) {
      const mapped = mapFailure(failure, 'Olvane sign-in status could not be checked.');
      const outcome = unmappedOutcome(mapped.code, transaction.intent);
      if (outcome) return outcome;
      if (!isTransient(mapped)) throw mapped;
      await pause(interval, deadline, signal);
      continue;
    }
    checkSignal(signal);
    const status = parseStatus(answer);
    onStatus?.(status);
    const statusExpiry = validTime(status.expiresAt);
    if (statusExpiry !== undefined) deadline = Math.min(deadline, statusExpiry);
    if (status.pollAfterMs !== undefined) interval = status.pollAfterMs;

    const outcome = unmappedOutcome(status.errorCode, transaction.intent);
    if (outcome) return outcome;
    if (status.status === 'unlinked') return unmappedOutcome('olvane_identity_unlinked', transaction.intent)!;
    if (status.status === 'expired') throw EXPIRED();
    if (status.status === 'failed') {
      throw mapFailure(
        new DesktopOlvaneAuthError(status.message ?? 'Olvane sign-in failed.', status.errorCode ?? ''),
        'Olvane sign-in failed.',
      );
    }
    if ((status.status === 'authorized' || status.status === 'completed') && status.ticket) {
      transaction.ticket = status.ticket;
      continue;
    }
    if (status.status === 'completed') {
      throw new DesktopOlvaneAuthError('Olvane sign-in was already completed. Start again.', 'olvane_already_exchanged');
    }
    await pause(interval, deadline, signal);
  }
  throw EXPIRED();
}

function sessionFromExchange(answer: unknown): CorviSession {
  const raw = asObject(answer);
  const accessToken = trimmed(raw.accessToken);
  const refreshToken = trimmed(raw.refreshToken);
  const user = parseUser(raw.user);
  if (!accessToken || !refreshToken || !user) {
    throw new DesktopOlvaneAuthError(
      'Corvi-Server Olvane exchange did not return a complete Corvi session with its original Corvi user id.',
      'invalid_corvi_session',
    );
  }
  const session: CorviSession = { accessToken, refreshToken, user };
  for (const key of ['accessTokenExpiresAt', 'refreshTokenExpiresAt', 'tokenType', 'sessionId'] as const) {
    const text = trimmed(raw[key]);
    if (text) session[key] = text;
  }
  return session;
}

async function exchange(
  config: BackendCommandConfig,
  start: StartResult,
  transaction: Transaction,
  deadline: number,
  interval: number,
  signal: AbortSignal | undefined,
): Promise<CorviSession> {
  while (Date.now() < deadline) {
    checkSignal(signal);
    requireHost('Olvane sign-in exchange requires the Corvi desktop app.');
    let answer: unknown;
    try {
      answer = await callBackendCommand('backend_desktop_olvane_exchange', {
        config,
        request: { sessionId: start.sessionId, ticket: transaction.ticket, exchangeRequestId: transaction.exchangeRequestId },
        handoffVerifier: transaction.verifier,
      });
    } catch (failure) {
      const mapped = mapFailure(failure, 'Olvane sign-in could not be completed.');
      const outcome = unmappedOutcome(mapped.code, transaction.intent);
      if (outcome) throw new DesktopOlvaneAuthError(outcome.message, mapped.code);
      if (!isTransient(mapped)) throw mapped;
      await pause(interval, deadline, signal);
      continue;
    }
    return sessionFromExchange(answer);
  }
  throw new DesktopOlvaneAuthError(
    'Olvane sign-in expired before Corvi could finish the session.',
    'olvane_transaction_expired',
  );
}
