// The agent's plan: validation of the steps the model proposes, merging with
// the previous plan under stable step ids, completion from verified evidence,
// archiving at the end of a turn, and the per-turn controller that holds
// project-changing tools until the user approves the plan.
import type { ConversationEvent, PlanUpdatedEvent } from './model';
import { codePoints, collapseWhiteSpace, isObject, nowIso, text } from './values';

export type PlanStepKind = 'read' | 'edit' | 'verify' | 'deliver';
export type PlanStepStatus = 'pending' | 'in_progress' | 'paused' | 'completed' | 'failed' | 'skipped';
export type PlanStatus = 'active' | 'completed' | 'failed';
export type PlanApproval = 'pending' | 'approved' | 'revision_requested';
export type PlanSource = 'model' | 'evidence' | 'loop';

export interface PlanStep {
  id: string;
  step: string;
  title?: string;
  kind: PlanStepKind;
  status: PlanStepStatus;
  note?: string;
}

export interface PlanRecord {
  planId: string;
  title: string;
  explanation?: string;
  steps: PlanStep[];
  status: PlanStatus;
  updatedAt: string;
  approval?: PlanApproval;
  archived?: boolean;
}

export type ProposedStep = Omit<PlanStep, 'id'> & { id?: string };

export const DEFAULT_PLAN_TITLE = '计划';
export const FIRST_PLAN_ID = 'plan-1';
export const APPROVE_ANSWER = 'Approve plan';
export const REVISE_ANSWER_PREFIX = 'Revise plan: ';
export const PLAN_APPROVAL_PENDING_ERROR =
  'A plan approval is already pending. Wait for the user before proposing another plan.';
export const PLAN_CHANGED_ERROR = 'Plan changed while awaiting approval; request approval again.';
export const PLAN_EMPTY_ERROR = 'Plan must contain steps.';
export const NO_PENDING_APPROVAL_ERROR = 'No plan is awaiting approval.';
export const REVISION_INSTRUCTION = 'Revise the plan and request approval again. Execution is blocked.';
export const AUTO_APPROVAL_SECONDS = [0, 3, 6, 10] as const;
const MAX_STEP_TITLE = 12;

const KINDS: readonly PlanStepKind[] = ['read', 'edit', 'verify', 'deliver'];
const STATUSES: readonly PlanStepStatus[] = ['pending', 'in_progress', 'paused', 'completed', 'failed', 'skipped'];
const STATUS_ALIASES: Readonly<Record<string, PlanStepStatus>> = {
  complete: 'completed',
  done: 'completed',
  'in-progress': 'in_progress',
  running: 'in_progress',
  active: 'in_progress',
  error: 'failed',
  skip: 'skipped',
};

export function planStepKind(value: unknown): PlanStepKind {
  const kind = typeof value === 'string' ? value.trim().toLowerCase() : '';
  return (KINDS as readonly string[]).includes(kind) ? (kind as PlanStepKind) : 'read';
}

export function planStepStatus(value: unknown): PlanStepStatus {
  const status = typeof value === 'string' ? value.trim().toLowerCase() : '';
  if ((STATUSES as readonly string[]).includes(status)) return status as PlanStepStatus;
  return STATUS_ALIASES[status] ?? 'pending';
}

// The auto-approval countdown setting; any other stored value reads as off.
export function autoApprovalSeconds(value: unknown): number {
  return (AUTO_APPROVAL_SECONDS as readonly unknown[]).includes(value) ? (value as number) : 0;
}

export function planStatusOf(steps: readonly PlanStep[]): PlanStatus {
  if (steps.length === 0) return 'active';
  if (steps.some((step) => step.status === 'pending' || step.status === 'in_progress' || step.status === 'paused')) {
    return 'active';
  }
  return steps.some((step) => step.status === 'failed') ? 'failed' : 'completed';
}

export function validateSteps(value: unknown): { steps: ProposedStep[]; errors: string[] } {
  if (!Array.isArray(value)) return { steps: [], errors: ['plan must be an array of steps.'] };
  const steps: ProposedStep[] = [];
  const errors: string[] = [];
  value.forEach((item, index) => {
    const n = index + 1;
    if (!isObject(item)) {
      errors.push(`Step ${n} is not an object.`);
      return;
    }
    const title = text(item.title);
    if (title && codePoints(title).length > MAX_STEP_TITLE) {
      errors.push(`Step ${n} title must be at most ${MAX_STEP_TITLE} characters.`);
      return;
    }
    const step = text(item.step) ?? title;
    if (!step) {
      errors.push(`Step ${n} is missing "step" text.`);
      return;
    }
    const id = text(item.id);
    const note = text(item.note);
    steps.push({
      ...(id ? { id } : {}),
      step,
      ...(title ? { title } : {}),
      kind: planStepKind(item.kind),
      status: planStepStatus(item.status),
      ...(note ? { note } : {}),
    });
  });
  return { steps, errors };
}

const sameText = (a: string, b: string) => collapseWhiteSpace(a).toLowerCase() === collapseWhiteSpace(b).toLowerCase();

// Gives each proposed step an id: its own when the previous plan has it, else
// the id of a previous step with the same text, else the next free "s" number.
function assignIds(proposed: readonly ProposedStep[], previous: readonly PlanStep[]): PlanStep[] {
  const previousIds = new Set(previous.map((step) => step.id));
  const taken = new Set<string>();
  let counter = Math.max(0, ...previous.map((step) => Number(/^s(\d+)$/.exec(step.id)?.[1] ?? 0)));
  const nextId = () => {
    do counter += 1;
    while (taken.has(`s${counter}`));
    return `s${counter}`;
  };
  return proposed.map((step) => {
    let id = step.id && previousIds.has(step.id) && !taken.has(step.id) ? step.id : undefined;
    id ??= previous.find((old) => !taken.has(old.id) && sameText(old.step, step.step))?.id;
    id ??= nextId();
    taken.add(id);
    const inherited = step.title ?? previous.find((old) => old.id === id)?.title;
    const { title: _title, ...rest } = step;
    return { ...rest, id, ...(inherited ? { title: inherited } : {}) };
  });
}

export function applyModelUpdate(
  previous: PlanRecord | undefined,
  args: { plan?: unknown; title?: unknown; explanation?: unknown },
): { plan: PlanRecord; errors: string[] } {
  const { steps: proposed, errors } = validateSteps(args.plan);
  let seenInProgress = false;
  const single = proposed.map((step) => {
    if (step.status !== 'in_progress') return step;
    if (!seenInProgress) {
      seenInProgress = true;
      return step;
    }
    return { ...step, status: 'pending' as const };
  });
  const steps = assignIds(single, previous?.steps ?? []);
  const explanation = text(args.explanation) ?? previous?.explanation;
  return {
    plan: {
      planId: previous?.planId ?? FIRST_PLAN_ID,
      title: text(args.title) ?? previous?.title ?? DEFAULT_PLAN_TITLE,
      ...(explanation ? { explanation } : {}),
      steps,
      status: planStatusOf(steps),
      updatedAt: nowIso(),
    },
    errors,
  };
}

function withSteps(plan: PlanRecord, steps: PlanStep[]): PlanRecord {
  return { ...plan, steps, status: planStatusOf(steps), updatedAt: nowIso() };
}

export function completeStepFromEvidence(
  plan: PlanRecord,
  evidence: { planStepId?: unknown },
): { plan: PlanRecord; changed: boolean; stepId?: string } {
  const named = text(evidence.planStepId);
  let step = named ? plan.steps.find((candidate) => candidate.id === named) : undefined;
  if (!step) {
    const running = plan.steps.filter((candidate) => candidate.status === 'in_progress');
    step = running.length === 1 ? running[0] : undefined;
  }
  if (!step || (step.status !== 'pending' && step.status !== 'in_progress')) return { plan, changed: false };
  const id = step.id;
  const steps = plan.steps.map((candidate) =>
    candidate.id === id ? { ...candidate, status: 'completed' as const } : candidate,
  );
  return { plan: withSteps(plan, steps), changed: true, stepId: id };
}

export function archivePlan(plan: PlanRecord, complete: boolean): PlanRecord {
  const steps = plan.steps.map((step): PlanStep => {
    if (complete) return { ...step, status: 'completed' };
    return step.status === 'in_progress' ? { ...step, status: 'paused' } : step;
  });
  return { ...withSteps(plan, steps), archived: true };
}

function startFirstPending(plan: PlanRecord): PlanRecord {
  if (plan.steps.some((step) => step.status === 'in_progress')) return plan;
  const index = plan.steps.findIndex((step) => step.status === 'pending');
  if (index < 0) return plan;
  return withSteps(
    plan,
    plan.steps.map((step, at) => (at === index ? { ...step, status: 'in_progress' } : step)),
  );
}

const NUMBERED_LINE = /^\s*\d+\s*[.)、]/;
const BUILD_THEN_MANY =
  /(搭建|设计|制作|创建|build|design|create)[\s\S]*(多个合成|多图层|多个图层|分镜|multi[- ](comp|layer))/i;
const MANY_THEN_BUILD = /(多图层|多个合成|multi[- ]layer)[\s\S]*(搭建|设计|制作|build|design)/i;

// Whether a prompt asks for work large enough that the plan must be approved
// before anything changes: a numbered list, or several targets to build.
export function isPlanningRequired(prompt: string): boolean {
  const numbered = prompt.split(/\r?\n/).filter((line) => NUMBERED_LINE.test(line)).length;
  return numbered >= 3 || BUILD_THEN_MANY.test(prompt) || MANY_THEN_BUILD.test(prompt);
}

export function planDisplayStatus(status: string): 'done' | 'running' | 'failed' | 'todo' {
  if (status === 'completed') return 'done';
  if (status === 'in_progress') return 'running';
  return status === 'failed' ? 'failed' : 'todo';
}

// The conversation event that shows a plan in the thread.
export function planConversationEvent(plan: PlanRecord): PlanUpdatedEvent {
  return {
    type: 'plan.updated',
    planId: plan.planId,
    title: plan.title,
    planStatus: plan.status,
    steps: plan.steps.map((step) => ({
      id: step.id,
      label: step.step,
      ...(step.title ? { title: step.title } : {}),
      kind: step.kind,
      state: step.status,
      status: planDisplayStatus(step.status),
      ...(step.note ? { note: step.note } : {}),
    })),
  };
}

export interface PlanEmission {
  plan: PlanRecord;
  source: PlanSource;
}

// The raw response event a controller emission becomes before conversion.
export function planResponseEvent({ plan, source }: PlanEmission): ConversationEvent {
  return {
    type: 'plan.updated',
    payload: {
      planId: plan.planId,
      title: plan.title,
      source,
      status: plan.status,
      steps: plan.steps.map((step) => ({ ...step, state: step.status })),
    },
  };
}

export interface PlanControllerOptions {
  initialPlan?: PlanRecord;
  requireApproval: boolean;
  planningRequired: boolean;
  onChange?: (plan: PlanRecord) => void;
}

export type ApprovalOutcome = { ok: true; answer: string } | { ok: false; error: string };

const stepShape = (plan: PlanRecord) => JSON.stringify(plan.steps.map((step) => [step.id, step.kind]));
const isLive = (plan: PlanRecord | undefined) => !!plan && !plan.archived && plan.steps.length > 0;

export class PlanController {
  private plan: PlanRecord | undefined;
  private executionStarted = false;
  private questionOpen = false;
  private emissions: PlanEmission[] = [];

  constructor(private readonly options: PlanControllerOptions) {
    this.plan = options.initialPlan?.archived ? undefined : options.initialPlan;
  }

  getPlan(): PlanRecord | undefined {
    return this.plan;
  }

  executionBlocked(): boolean {
    if (!this.options.requireApproval || this.executionStarted) return false;
    return this.plan ? this.plan.approval !== 'approved' : this.options.planningRequired;
  }

  markExecutionStarted(): void {
    this.executionStarted = true;
  }

  applyModelUpdate(args: { plan?: unknown; title?: unknown; explanation?: unknown }): {
    plan: PlanRecord | undefined;
    errors: string[];
  } {
    if (this.questionOpen) return { plan: this.plan, errors: [PLAN_APPROVAL_PENDING_ERROR] };
    const update = applyModelUpdate(this.plan, args);
    if (update.errors.length > 0) return { plan: this.plan, errors: update.errors };
    if (update.plan.steps.length === 0) return { plan: this.plan, errors: [PLAN_EMPTY_ERROR] };
    let next = update.plan;
    if (this.options.requireApproval) {
      const stays = this.executionStarted || (this.plan?.approval === 'approved' && isLive(this.plan));
      next = stays
        ? { ...next, approval: 'approved' }
        : withSteps(
            { ...next, approval: 'pending' },
            next.steps.map((step) => (step.status === 'in_progress' ? { ...step, status: 'pending' } : step)),
          );
    }
    this.publish(next, 'model');
    return { plan: next, errors: [] };
  }

  async requestApproval(ask: (plan: PlanRecord) => Promise<string>): Promise<ApprovalOutcome> {
    const asked = this.plan;
    if (!asked || asked.approval !== 'pending' || this.executionStarted || this.questionOpen) {
      return { ok: false, error: NO_PENDING_APPROVAL_ERROR };
    }
    this.questionOpen = true;
    let answer: string;
    try {
      answer = await ask(asked);
    } finally {
      this.questionOpen = false;
    }
    const current = this.plan ?? asked;
    if (stepShape(current) !== stepShape(asked)) return { ok: false, error: PLAN_CHANGED_ERROR };
    let next: PlanRecord = { ...current, approval: answer === APPROVE_ANSWER ? 'approved' : 'revision_requested' };
    if (next.approval === 'approved') next = startFirstPending(next);
    this.publish(next, 'model');
    return { ok: true, answer };
  }

  applyEvidence(planStepId: unknown): void {
    if (!this.plan || (this.options.requireApproval && this.plan.approval !== 'approved')) return;
    const completed = completeStepFromEvidence(this.plan, { planStepId });
    if (!completed.changed) return;
    const next = this.options.requireApproval ? startFirstPending(completed.plan) : completed.plan;
    this.publish(next, 'evidence');
  }

  drainEmissions(): PlanEmission[] {
    const drained = this.emissions;
    this.emissions = [];
    return drained;
  }

  private publish(plan: PlanRecord, source: PlanSource): void {
    this.plan = plan;
    this.emissions.push({ plan, source });
    this.options.onChange?.(plan);
  }
}

// Approval questions waiting for the user's answer, by request id.
const approvalWaiters = new Map<string, (answer: string) => void>();

export function askPlanApproval(
  plan: PlanRecord,
  emit: ((event: ConversationEvent) => void) | undefined,
  signal?: AbortSignal,
): Promise<string> {
  if (!emit) return Promise.reject(new Error('Plan approval UI unavailable'));
  if (signal?.aborted) return Promise.reject(signal.reason ?? new DOMException('Aborted', 'AbortError'));
  const id = `plan-approval-${crypto.randomUUID()}`;
  return new Promise<string>((resolve, reject) => {
    const onAbort = () => {
      approvalWaiters.delete(id);
      reject(signal?.reason ?? new DOMException('Aborted', 'AbortError'));
    };
    approvalWaiters.set(id, (answer) => {
      signal?.removeEventListener('abort', onAbort);
      resolve(answer);
    });
    signal?.addEventListener('abort', onAbort, { once: true });
    try {
      emit({ type: 'user_input.requested', request: { id, title: plan.title, questions: [], planApproval: plan } });
    } catch (error) {
      approvalWaiters.delete(id);
      signal?.removeEventListener('abort', onAbort);
      reject(error instanceof Error ? error : new Error(String(error)));
    }
  });
}

// Hands the user's answer to the approval question of `requestId`; false when
// no question of that id is waiting.
export function deliverPlanApprovalAnswer(requestId: string, answer: string): boolean {
  const waiter = approvalWaiters.get(requestId);
  if (!waiter) return false;
  approvalWaiters.delete(requestId);
  waiter(answer);
  return true;
}
