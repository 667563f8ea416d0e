// The plan and the user's questions: update_plan shows the plan and waits for
// approval, request_user_input hands a question to the thread.
import { applyModelUpdate, APPROVE_ANSWER, askPlanApproval, PLAN_EMPTY_ERROR, REVISION_INSTRUCTION } from '../../conversation/plan';
import { normaliseResponseEvent } from '../../conversation/responseEvents';
import { failedAnswer, type ToolAnswer } from '../../conversation/toolResults';
import { finite, isObject, type JsonObject, text } from '../../conversation/values';
import type { DispatchContext } from '../toolDispatch';
import type { ToolCall } from '../toolRegistry';
import { list, object, oneOf, str, WITH_USER } from './schema';
import type { ToolSpec } from './spec';

// ---- update_plan ------------------------------------------------------------------------

async function applyPlan(call: ToolCall, context: DispatchContext): Promise<ToolAnswer> {
  const controller = context.planController;
  const update = controller ? controller.applyModelUpdate(call.arguments) : applyModelUpdate(undefined, call.arguments);
  const errors = update.errors.length > 0 ? update.errors : update.plan && update.plan.steps.length > 0 ? [] : [PLAN_EMPTY_ERROR];
  if (errors.length > 0 || !update.plan) {
    return failedAnswer(call.id, call.name, {
      code: 'INVALID_PLAN',
      message: errors.join(' '),
      hint: 'Call update_plan with non-empty steps and correct the listed errors.',
    });
  }
  let revision: string | undefined;
  if (controller) {
    const outcome = await controller.requestApproval((plan) => askPlanApproval(plan, context.onUiEvent, context.signal));
    if (outcome.ok && outcome.answer !== APPROVE_ANSWER) revision = outcome.answer;
  }
  const plan = controller?.getPlan() ?? update.plan;
  return {
    toolCallId: call.id,
    status: 'completed',
    output: {
      ok: true,
      toolName: call.name,
      approval: plan.approval,
      ...(revision !== undefined ? { revision, instruction: REVISION_INSTRUCTION } : {}),
      planId: plan.planId,
      title: plan.title,
      status: plan.status,
      explanation: plan.explanation ?? null,
      plan: plan.steps.map((step) => ({
        id: step.id,
        step: step.step,
        ...(step.title ? { title: step.title } : {}),
        kind: step.kind,
        status: step.status,
        ...(step.note ? { note: step.note } : {}),
      })),
      summary: `Plan updated: ${plan.steps.length} step(s), status ${plan.status}.`,
    },
  };
}

// ---- request_user_input -------------------------------------------------------------

export function userInputEvent(call: ToolCall, raw: unknown): JsonObject {
  const event = normaliseResponseEvent(raw);
  const questions = (Array.isArray(call.arguments.questions) ? call.arguments.questions : [])
    .filter(isObject)
    .map((question, index) => ({ ...question, id: text(question.id) ?? `question-${index + 1}` }));
  const sequence = finite(event.sequence);
  return normaliseResponseEvent({
    event: 'user_input.requested',
    responseId: event.responseId,
    runId: event.runId,
    conversationId: event.conversationId,
    ...(sequence !== undefined ? { sequence: sequence + 0.1 } : {}),
    data: {
      requestId: call.id,
      toolCallId: call.id,
      toolName: call.name,
      title: text(call.arguments.title) ?? 'Corvi needs more input',
      questions,
      ...(call.arguments.images !== undefined ? { images: call.arguments.images } : {}),
      ...(typeof call.arguments.autoResolutionMs === 'number' ? { autoResolutionMs: call.arguments.autoResolutionMs } : {}),
    },
  }) as unknown as JsonObject;
}

export const updatePlan: ToolSpec = {
  name: 'update_plan',
  definition: {
      brief: 'Show or update the task plan for multi-step work and get approval.',
      resident: false,
      area: WITH_USER,
      catalogOrder: 41,
      displayName: 'Update Plan',
      category: 'corvi.core',
      affects: ['runtime'],
      changesProject: false,
      summaryTemplate: "Updated Corvi's visible plan.",
      description:
        'Show or update a task plan and return stable step ids. Use for 3+ steps or independent goals; do a single edit directly. Main conversation only; read only until approval, which is needed once before execution; updates to an approved unfinished plan continue without re-approval. Include only real work, never routine verification/reporting tail steps; titles use the user’s language without paths, tool names or jargon; at most one in_progress; reuse ids, optionally pass planStepId on writes, mark done as you go or skipped with a reason; continue execution after updating.',
      inputSchema: object(
        {
          title: str('Short goal summary for the plan header; never repeat step 1.'),
          explanation: str('Optional one-line explanation for this plan update.'),
          plan: list(
            object(
              {
                id: str('Stable step id (s1..sN) from a prior update; omit for a new step and Corvi assigns one.'),
                title: str(
                  "Short action title in the user's language (at most 12 characters); Supply title or legacy step text.",
                  { maxLength: 12 },
                ),
                step: str(
                  "Optional one-sentence detail in the user's language; no verification, readback or check wording; Updates to an approved unfinished plan do not require re-approval; use note for execution details.",
                ),
                kind: oneOf(
                  ['read', 'edit', 'verify', 'deliver'],
                  'read = inspect; edit = change the comp; verify = overall readback check (frames only for visual judgment); deliver = report; save only when the user explicitly requests it.',
                ),
                status: oneOf(
                  ['pending', 'in_progress', 'completed', 'failed', 'skipped'],
                  'pending, in_progress, completed, failed or skipped; at most one in_progress; verified edits can complete a step.',
                ),
                note: str('Optional short note, e.g. a skip reason or an error code.'),
              },
              ['kind', 'status'],
            ),
            'The full ordered plan (send every step each time, not a delta).',
          ),
        },
        ['plan'],
      ),
  },
  run: applyPlan,
};

export const requestUserInput: ToolSpec = {
  name: 'request_user_input',
  definition: {
      brief: 'Ask the user a question and wait for their answer.',
      resident: true,
      area: WITH_USER,
      displayName: 'Request User Input',
      category: 'corvi.core',
      affects: ['runtime'],
      changesProject: false,
      summaryTemplate: 'Requested structured user input.',
      description:
        'Ask the user a question and wait for their answer in a question card. Use for a missing key input, ambiguous target or irreversible action; read the scene when it can answer instead. Use images to show local pictures. Main conversation only; never ask in reply text, and call in the same response as announcing the question.',
      inputSchema: object(
        {
          images: list(str(), 'Optional images to show with the questions.'),
          questions: list(
            object(
              {
                id: str('Optional stable identifier; defaults to question-1, question-2, etc.'),
                header: str('Short label.'),
                question: str('Single-sentence prompt.'),
                options: list(
                  object({ label: str('User-facing label.'), description: str('Choice description.') }, [
                    'label',
                    'description',
                  ]),
                  'Concrete mutually exclusive choices with user-facing labels and descriptions.',
                ),
              },
              ['header', 'question', 'options'],
            ),
            'Questions with concrete options, shown together; wait for the user’s answers.',
          ),
        },
        ['questions'],
      ),
  },
  asksUser: true,
};
