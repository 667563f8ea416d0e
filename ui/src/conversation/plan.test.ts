import { describe, expect, it } from 'vitest';
import {
  APPROVE_ANSWER,
  applyModelUpdate,
  archivePlan,
  askPlanApproval,
  autoApprovalSeconds,
  completeStepFromEvidence,
  deliverPlanApprovalAnswer,
  isPlanningRequired,
  PLAN_APPROVAL_PENDING_ERROR,
  PLAN_CHANGED_ERROR,
  PlanController,
  type PlanRecord,
  validateSteps,
} from './plan';

const plan = (...steps: [string, string?][]) =>
  applyModelUpdate(undefined, { plan: steps.map(([step, status]) => ({ step, status })) }).plan;

describe('model updates', () => {
  it('validates each step and keeps the valid ones', () => {
    const { steps, errors } = validateSteps([
      { step: 'Read', kind: 'VERIFY ', status: 'done' },
      'x',
      { title: '一二三四五六七八九十一二三' },
      { note: 'n' },
      { title: '十二个字以内' },
    ]);
    expect(errors).toEqual([
      'Step 2 is not an object.',
      'Step 3 title must be at most 12 characters.',
      'Step 4 is missing "step" text.',
    ]);
    expect(steps).toEqual([
      { step: 'Read', kind: 'verify', status: 'completed' },
      { step: '十二个字以内', title: '十二个字以内', kind: 'read', status: 'pending' },
    ]);
    expect(validateSteps('nope').errors).toEqual(['plan must be an array of steps.']);
  });

  it('keeps only the first step in progress', () => {
    expect(plan(['a', 'running'], ['b', 'in_progress']).steps.map((step) => step.status)).toEqual([
      'in_progress',
      'pending',
    ]);
  });

  it('keeps step ids across updates by id or text and numbers new steps after the highest', () => {
    const first = applyModelUpdate(undefined, {
      plan: [{ step: 'Read comp' }, { step: 'Add glow', title: 'Glow' }],
      title: ' Intro ',
    }).plan;
    expect(first).toMatchObject({ planId: 'plan-1', title: 'Intro', status: 'active' });
    expect(first.steps.map((step) => step.id)).toEqual(['s1', 's2']);
    const second = applyModelUpdate(first, {
      plan: [{ step: 'add  GLOW' }, { step: 'Render' }, { id: 's1', step: 'Read the comp again' }],
    }).plan;
    expect(second.steps.map((step) => [step.id, step.title])).toEqual([
      ['s2', 'Glow'],
      ['s3', undefined],
      ['s1', undefined],
    ]);
    expect(second.title).toBe('Intro');
  });

  it('completes a step only from pending or in progress', () => {
    const current = plan(['a', 'completed'], ['b', 'in_progress']);
    expect(completeStepFromEvidence(current, { planStepId: 's1' }).changed).toBe(false);
    const done = completeStepFromEvidence(current, {});
    expect(done).toMatchObject({ changed: true, stepId: 's2', plan: { status: 'completed' } });
  });

  it('archives completing every step or pausing the running one', () => {
    const current = plan(['a', 'completed'], ['b', 'in_progress'], ['c']);
    expect(archivePlan(current, true)).toMatchObject({ status: 'completed', archived: true });
    expect(archivePlan(current, false).steps.map((step) => step.status)).toEqual(['completed', 'paused', 'pending']);
  });

  it.each<[string, boolean]>([
    ['1. Title\n2. Logo\n 3) Outro', true],
    ['1. Title\n2. Logo', false],
    ['请帮我搭建一个多个合成的片头', true],
    ['Build a multi-layer lower third', true],
    ['multi layer rig, then design it', true],
    ['Fix the typo in layer 3', false],
  ])('planning required for %j', (prompt, required) => {
    expect(isPlanningRequired(prompt)).toBe(required);
  });

  it.each<[unknown, number]>([
    [6, 6],
    [0, 0],
    [5, 0],
    ['3', 0],
  ])('auto approval %j reads as %d', (value, seconds) => {
    expect(autoApprovalSeconds(value)).toBe(seconds);
  });
});

describe('the plan controller', () => {
  const proposal = {
    plan: [
      { step: 'Read', status: 'in_progress' },
      { step: 'Edit', kind: 'edit' },
    ],
  };

  it('blocks execution until the plan is approved, then starts its first step', async () => {
    const changes: PlanRecord[] = [];
    const controller = new PlanController({
      requireApproval: true,
      planningRequired: true,
      onChange: (next) => changes.push(next),
    });
    expect(controller.executionBlocked()).toBe(true);
    const { plan: proposed } = controller.applyModelUpdate(proposal);
    expect(proposed).toMatchObject({ approval: 'pending' });
    expect(proposed!.steps.every((step) => step.status === 'pending')).toBe(true);

    let answer!: (text: string) => void;
    const approval = controller.requestApproval(() => new Promise((resolve) => (answer = resolve)));
    expect(controller.applyModelUpdate(proposal).errors).toEqual([PLAN_APPROVAL_PENDING_ERROR]);
    answer(APPROVE_ANSWER);
    expect(await approval).toEqual({ ok: true, answer: APPROVE_ANSWER });
    expect(controller.getPlan()).toMatchObject({ approval: 'approved' });
    expect(controller.getPlan()!.steps[0]!.status).toBe('in_progress');
    expect(controller.executionBlocked()).toBe(false);

    controller.applyEvidence('s1');
    controller.applyEvidence('s1');
    expect(controller.getPlan()!.steps.map((step) => step.status)).toEqual(['completed', 'in_progress']);
    expect(controller.drainEmissions().map((emission) => emission.source)).toEqual(['model', 'model', 'evidence']);
    expect(controller.drainEmissions()).toEqual([]);
    expect(changes).toHaveLength(3);
  });

  it('refuses an answer for a plan whose shape changed meanwhile, and records a revision', async () => {
    const controller = new PlanController({ requireApproval: true, planningRequired: false });
    controller.applyModelUpdate(proposal);
    const outcome = controller.requestApproval(async () => {
      controller['plan'] = { ...controller.getPlan()!, steps: controller.getPlan()!.steps.slice(1) };
      return APPROVE_ANSWER;
    });
    expect(await outcome).toEqual({ ok: false, error: PLAN_CHANGED_ERROR });
    controller.applyModelUpdate(proposal);
    await controller.requestApproval(async () => 'Revise plan: fewer steps');
    expect(controller.getPlan()!.approval).toBe('revision_requested');
    expect(controller.executionBlocked()).toBe(true);
  });

  it('keeps an approved plan approved and ignores an archived initial plan', () => {
    const approved = { ...plan(['a']), approval: 'approved' as const };
    const controller = new PlanController({ requireApproval: true, planningRequired: false, initialPlan: approved });
    expect(controller.applyModelUpdate(proposal).plan?.approval).toBe('approved');
    const fresh = new PlanController({
      requireApproval: true,
      planningRequired: true,
      initialPlan: { ...approved, archived: true },
    });
    expect(fresh.getPlan()).toBeUndefined();
  });
});

describe('the approval question', () => {
  it('emits a question and resolves with the delivered answer', async () => {
    const emitted: { request: { id: string; planApproval: unknown } }[] = [];
    const asked = askPlanApproval(plan(['a']), (event) => emitted.push(event as never));
    const id = emitted[0]!.request.id;
    expect(id).toMatch(/^plan-approval-/);
    expect(deliverPlanApprovalAnswer(id, APPROVE_ANSWER)).toBe(true);
    await expect(asked).resolves.toBe(APPROVE_ANSWER);
    expect(deliverPlanApprovalAnswer(id, APPROVE_ANSWER)).toBe(false);
  });

  it('fails without an emitter and when aborted', async () => {
    await expect(askPlanApproval(plan(['a']), undefined)).rejects.toThrow('Plan approval UI unavailable');
    const abort = new AbortController();
    const emitted: { request: { id: string } }[] = [];
    const asked = askPlanApproval(plan(['a']), (event) => emitted.push(event as never), abort.signal);
    abort.abort();
    await expect(asked).rejects.toBeDefined();
    expect(deliverPlanApprovalAnswer(emitted[0]!.request.id, 'x')).toBe(false);
  });
});
