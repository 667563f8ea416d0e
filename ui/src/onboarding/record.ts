// The `aeSetupOnboarding` record of the workspace: the After Effects set-up
// phase and the outcome of the first-run guide, kept per user in browser
// storage, and the mark a new registration leaves so the guide opens.
// The record is the workspace store's member; this module reads it for the
// store (its `onboardingRecord` hook) and writes it with every change.
import { useOverlayStore } from '../app/overlays';
import type { JsonObject } from '../conversation/values';
import { getCurrentUser } from '../session/store';
import { useWorkspaceStore } from '../stores/workspace';
import { setWorkspaceHooks } from '../stores/workspaceState';

export const STEP_IDS = ['welcome', 'account', 'ae', 'firstTask', 'quickCorvi'] as const;
export type StepId = (typeof STEP_IDS)[number];

export const PHASES = ['in_flow', 'cep_installed', 'open_ae_panel', 'test_connection', 'completed', 'dismissed'] as const;
export type Phase = (typeof PHASES)[number];

export const FLOW_VERSION = 1;
export const USER_KEY_PREFIX = 'corvi.desktop.onboarding.aeSetup.user.';
export const ANONYMOUS_KEY = 'corvi.desktop.onboarding.aeSetup.v1';
export const PENDING_KEY = 'corvi.desktop.onboarding.aeSetup.pending.v1';
const EPOCH = '1970-01-01T00:00:00.000Z';
const TIMES = ['startedAt', 'updatedAt', 'completedAt', 'dismissedAt'] as const;

export interface OnboardingFlow {
  version: number;
  status: 'completed' | 'skipped';
  lastStep?: StepId;
  at: string;
}

export interface OnboardingRecord {
  phase: Phase;
  startedAt?: string;
  updatedAt?: string;
  completedAt?: string;
  dismissedAt?: string;
  flow?: OnboardingFlow;
}

export const isStepId = (value: unknown): value is StepId => STEP_IDS.includes(value as StepId);

export function normaliseRecord(raw: unknown): OnboardingRecord {
  const value = typeof raw === 'object' && raw !== null && !Array.isArray(raw) ? (raw as JsonObject) : {};
  const record: OnboardingRecord = { phase: PHASES.includes(value.phase as Phase) ? (value.phase as Phase) : 'in_flow' };
  for (const time of TIMES) if (typeof value[time] === 'string') record[time] = value[time];
  const flow = typeof value.flow === 'object' && value.flow !== null ? (value.flow as JsonObject) : undefined;
  if (flow && typeof flow.version === 'number' && Number.isFinite(flow.version) && (flow.status === 'completed' || flow.status === 'skipped')) {
    record.flow = {
      version: flow.version,
      status: flow.status,
      ...(isStepId(flow.lastStep) ? { lastStep: flow.lastStep } : {}),
      at: typeof flow.at === 'string' ? flow.at : EPOCH,
    };
  }
  return record;
}

export function recordKey(userId: string | undefined = getCurrentUser()?.id): string {
  return userId ? USER_KEY_PREFIX + encodeURIComponent(userId) : ANONYMOUS_KEY;
}

function storage(): Storage | undefined {
  try {
    return window.localStorage;
  } catch {
    return undefined;
  }
}

export function readOnboardingRecord(userId?: string): OnboardingRecord {
  try {
    const text = storage()?.getItem(recordKey(userId));
    return text ? normaliseRecord(JSON.parse(text)) : { phase: 'in_flow' };
  } catch {
    return { phase: 'in_flow' };
  }
}

export const isGuideDone = (record: OnboardingRecord) => record.flow !== undefined && record.flow.version >= FLOW_VERSION;

export const currentRecord = (): OnboardingRecord => normaliseRecord(useWorkspaceStore.getState().aeSetupOnboarding);

function save(record: OnboardingRecord): void {
  useWorkspaceStore.setState({ aeSetupOnboarding: record as unknown as JsonObject });
  try {
    storage()?.setItem(recordKey(), JSON.stringify(record));
  } catch {
    // Without storage the record lives for this page only.
  }
}

const nowIso = () => new Date().toISOString();

export function setAeSetupOnboardingPhase(phase: Phase): void {
  const record = currentRecord();
  const now = nowIso();
  save({
    ...record,
    phase,
    startedAt: record.startedAt ?? now,
    updatedAt: now,
    ...(phase === 'completed' ? { completedAt: now } : {}),
    ...(phase === 'dismissed' ? { dismissedAt: now } : {}),
  });
}

export const completeAeSetupOnboarding = () => setAeSetupOnboardingPhase('completed');
export const dismissAeSetupOnboarding = () => setAeSetupOnboardingPhase('dismissed');

export function startAeSetupOnboarding(): void {
  const now = nowIso();
  save({ ...currentRecord(), phase: 'in_flow', startedAt: now, updatedAt: now });
  useOverlayStore.getState().openOnboarding();
}

export function finishOnboardingFlow(status: 'completed' | 'skipped', lastStep: StepId): void {
  const record = currentRecord();
  const now = nowIso();
  save({
    ...record,
    phase: status === 'completed' || record.phase === 'completed' ? 'completed' : 'dismissed',
    updatedAt: now,
    ...(status === 'completed' ? { completedAt: now } : { dismissedAt: now }),
    flow: { version: FLOW_VERSION, status, lastStep, at: now },
  });
}

// Written by the sign-in screen after a registration through the browser.
export function markAeSetupPending(): void {
  try {
    storage()?.setItem(PENDING_KEY, nowIso());
  } catch {
    // The guide then opens by itself only when the record says so.
  }
}

export function consumePendingAeSetupOnboarding(): false {
  try {
    const store = storage();
    if (store && store.getItem(PENDING_KEY) !== null) {
      store.removeItem(PENDING_KEY);
      useOverlayStore.getState().openOnboarding();
    }
  } catch {
    // No storage, no mark.
  }
  return false;
}

// The store reads the record at creation and at every hydrate through this hook.
setWorkspaceHooks({ onboardingRecord: () => readOnboardingRecord() as unknown as JsonObject });
