// What the agent learns of After Effects before it acts: the picked and live
// references read again from the open project (one batched read within a
// hard 2000 ms budget, one lookup by name per stale reference), the compact
// "Selection" text of those reads, and the `<corvi_turn_context>` block.
import type { PlanRecord } from '../conversation/plan';
import { normaliseToolResult } from '../conversation/toolResults';
import { asObject, isObject, type JsonObject, text } from '../conversation/values';
import { ensureProjectDirs, executeAgentTool, getCorviRuntimeStatus } from '../foundation/native';
import type { AeReference } from '../stores/composerDraft';
import { type ReferenceDescriptor, referenceDescriptor } from '../stores/composer/referenceDisplay';
import { workspaceApi } from '../stores/workspace';

export const RESOLVE_BUDGET_MS = 2000;
export const RESOLVE_BATCH = 100;
export const SELECTION_BUDGET = 2000;
const SUMMARY_LIMIT = 200;
export const RESOLVE_TIMEOUT = `REFERENCE_RESOLVE_TIMEOUT: reference context exceeded ${RESOLVE_BUDGET_MS}ms`;
export const UNREAD_SUMMARY = 'REFERENCE_READ_UNAVAILABLE: values were not read.';
const MALFORMED_READ = 'INVALID_REFERENCE_RESULT: missing or malformed reference read';

export type ReadStatus = 'fresh' | 're-resolved' | 'stale';

export interface ReferenceRead {
  ref: ReferenceDescriptor;
  ok: boolean;
  summary: string;
  ids: JsonObject;
  stale: boolean;
  status?: ReadStatus;
}

const unread = (descriptor: ReferenceDescriptor, summary = UNREAD_SUMMARY): ReferenceRead => ({
  ref: descriptor,
  ok: false,
  summary,
  ids: descriptor.target,
  stale: false,
});

const cleanSummary = (summary: string) => summary.replace(/[\n\r\t]+/g, ' ').slice(0, SUMMARY_LIMIT);

// ---- runtime calls within the budget --------------------------------------------------

type Call = { ok: true; data: JsonObject } | { ok: false; cause: string };

function budgetedCaller(serverRoot: string | undefined, localRunId: string | undefined, deadline: number) {
  return async (toolName: string, args: JsonObject): Promise<Call> => {
    const left = deadline - Date.now();
    if (left <= 0) return { ok: false, cause: RESOLVE_TIMEOUT };
    let timer: ReturnType<typeof setTimeout> | undefined;
    const late = new Promise<Call>((resolve) => {
      timer = setTimeout(() => resolve({ ok: false, cause: RESOLVE_TIMEOUT }), left);
    });
    const work = (async (): Promise<Call> => {
      try {
        const answer = await executeAgentTool({
          toolUseId: `reference-${crypto.randomUUID()}`,
          toolName,
          arguments: args,
          timeoutSeconds: Math.max(1, Math.floor(left / 1000)),
          ...(serverRoot ? { serverRoot } : {}),
          ...(localRunId ? { localRunId } : {}),
        });
        const envelope = normaliseToolResult(toolName, answer);
        if (envelope.ok) return { ok: true, data: asObject(envelope.data) ?? {} };
        return {
          ok: false,
          cause: `${text(envelope.error?.code) ?? 'REFERENCE_READ_FAILED'}: ${text(envelope.error?.message) ?? envelope.summary}`,
        };
      } catch (error) {
        return { ok: false, cause: (error instanceof Error && error.message) || 'REFERENCE_READ_FAILED: Runtime call failed' };
      }
    })();
    try {
      return await Promise.race([work, late]);
    } finally {
      clearTimeout(timer);
    }
  };
}

type Caller = ReturnType<typeof budgetedCaller>;

function validRead(value: unknown, descriptor: ReferenceDescriptor): ReferenceRead | undefined {
  if (!isObject(value) || !isObject(value.ref) || !isObject(value.ids)) return undefined;
  if (value.ref.id !== descriptor.id || value.ref.kind !== descriptor.kind) return undefined;
  if (typeof value.ok !== 'boolean' || typeof value.summary !== 'string') return undefined;
  return { ref: descriptor, ok: value.ok, summary: value.summary, ids: value.ids, stale: value.stale === true };
}

async function readAll(descriptors: readonly ReferenceDescriptor[], call: Caller): Promise<ReferenceRead[]> {
  const reads: ReferenceRead[] = [];
  for (let start = 0; start < descriptors.length; start += RESOLVE_BATCH) {
    const batch = descriptors.slice(start, start + RESOLVE_BATCH);
    const answer = await call('corvi_reference_resolve', { refs: batch });
    const listed = answer.ok && Array.isArray(answer.data.references) ? answer.data.references : [];
    for (const [index, descriptor] of batch.entries()) {
      const read = answer.ok ? validRead(listed[index], descriptor) : undefined;
      reads.push(read ?? unread(descriptor, answer.ok ? MALFORMED_READ : `REFERENCE_READ_UNAVAILABLE: ${answer.cause}`));
    }
  }
  return reads;
}

const positiveId = (value: unknown) => (Number.isSafeInteger(value) && (value as number) > 0 ? (value as number) : undefined);

// The stale reference looked up again by name: its new target, or the cause of a failed lookup.
async function lookUp(reference: AeReference, descriptor: ReferenceDescriptor, call: Caller): Promise<{ target?: JsonObject; cause?: string }> {
  const target = descriptor.target;
  const named = (value: unknown) => text(asObject(value)?.name);
  const item = asObject(target.item);
  if (item || asObject(target.layer) === undefined) {
    const footage = item !== undefined;
    const name = footage ? (named(item) ?? reference.label) : (named(target.comp) ?? reference.compName);
    if (!name) return {};
    const answer = await call('find_project_item', { item: { name }, type: footage ? 'footage' : 'composition' });
    if (!answer.ok) return { cause: answer.cause };
    const id = positiveId(asObject(answer.data.item)?.id);
    if (answer.data.existed !== true || id === undefined) return {};
    return { target: footage ? { ...target, item: { id } } : { ...target, comp: { id } } };
  }
  const name = named(target.layer) ?? reference.layerName;
  if (!name) return {};
  const answer = await call('find_layer', { target: { comp: target.comp }, name, matchMode: 'exact' });
  if (!answer.ok) return { cause: answer.cause };
  const matches = Array.isArray(answer.data.matches) ? answer.data.matches.filter(isObject) : [];
  const layerId = matches.length === 1 ? positiveId(matches[0]!.id) : undefined;
  const compId = positiveId(asObject(answer.data.comp)?.id ?? asObject(matches[0]?.comp)?.id);
  if (answer.data.ambiguous === true || layerId === undefined || compId === undefined) return {};
  return { target: { ...target, comp: { id: compId }, layer: { id: layerId } } };
}

// Every reference read again, in order; nothing here throws: failures become summaries.
export async function resolveReferences(
  references: readonly AeReference[],
  serverRoot?: string,
  localRunId?: string,
): Promise<ReferenceRead[]> {
  if (references.length === 0) return [];
  const descriptors = references.map(referenceDescriptor);
  const call = budgetedCaller(serverRoot, localRunId, Date.now() + RESOLVE_BUDGET_MS);
  const first = await readAll(descriptors, call);
  return Promise.all(
    first.map(async (read, index): Promise<ReferenceRead> => {
      const descriptor = descriptors[index]!;
      if (read.ok) return { ...read, stale: false, status: 'fresh' };
      let summary = read.summary;
      let retried: ReferenceRead | undefined;
      if (read.stale) {
        const found = await lookUp(references[index]!, descriptor, call);
        if (found.cause) summary = `${found.cause}; ${summary}`;
        if (found.target) {
          const [again] = await readAll([{ ...descriptor, target: found.target }], call);
          retried = again;
        }
      }
      if (retried?.ok) return { ...retried, ref: descriptor, stale: false, status: 're-resolved' };
      return {
        ref: descriptor,
        ok: false,
        stale: true,
        status: 'stale',
        ids: descriptor.target,
        summary: cleanSummary(retried?.summary ?? summary ?? UNREAD_SUMMARY),
      };
    }),
  );
}

// ---- the selection text ---------------------------------------------------------------------

export function selectionText(references: readonly AeReference[], reads?: readonly ReferenceRead[], budget = SELECTION_BUDGET): string {
  const items = references.map((reference, index) => {
    const descriptor = referenceDescriptor(reference);
    const read = reads?.[index]?.ref.id === descriptor.id ? reads[index]! : unread(descriptor);
    return {
      id: descriptor.id,
      kind: descriptor.kind,
      target: read.ok ? read.ids : descriptor.target,
      summary: cleanSummary(read.summary),
      stale: read.stale,
    };
  });
  const render = (count: number, summaries: number) => {
    const listed = items.slice(0, count);
    const shown = listed.map(({ id, kind, target, summary }, index) => ({ id, kind, target, ...(index < summaries ? { summary } : {}) }));
    const lines = [`Selection: ${JSON.stringify(shown)}`];
    if (count < items.length) lines.push(`Selection omitted: ${items.length - count}`);
    const stale = listed.filter((item) => item.stale).map((item) => item.id);
    if (stale.length > 0) lines.push(`Stale references: ${JSON.stringify(stale)}`);
    return lines.join('\n');
  };
  let count = items.length;
  while (count > 0 && render(count, 0).length > budget) count -= 1;
  let summaries = 0;
  while (summaries < count && render(count, summaries + 1).length <= budget) summaries += 1;
  return render(count, summaries);
}

// ---- the turn context -----------------------------------------------------------------------

const oneLine = (value: string) => value.replace(/\r\n|\r|\n/g, ' ');

export function planLine(plan: PlanRecord | undefined): string {
  if (!plan || plan.steps.length === 0 || plan.archived || plan.status === 'completed' || plan.status === 'failed') return 'Plan: none';
  const steps = plan.steps
    .map((step) => {
      const state = step.status ?? text((step as unknown as JsonObject).state) ?? 'pending';
      return `${state}: ${oneLine(step.title ?? step.step ?? '').slice(0, 80)}`;
    })
    .join('; ');
  return `Plan: ${plan.approval ?? 'pending'}; ${steps.slice(0, 480)}`;
}

export interface TurnContextFacts {
  runtimeStatus?: JsonObject;
  plan?: PlanRecord;
  projectFolder?: string;
  systemRoot?: string;
  attachmentCount: number;
  references: readonly AeReference[];
  reads?: readonly ReferenceRead[];
}

export function turnContext(facts: TurnContextFacts): string {
  const status = facts.runtimeStatus ?? {};
  const project = asObject(status.project) ?? {};
  const connection = text(status.aeConnection) ?? (status.panelConnected === true ? 'connected' : status.panelConnected === false ? 'disconnected' : 'checking');
  const saved = project.isSaved === true ? 'saved' : project.isSaved === false ? 'unsaved' : 'unknown';
  const head = [
    '<corvi_turn_context>',
    `AE: ${connection}, After Effects ${text(status.aeVersion) ?? 'unknown'}`,
    `Project: ${text(project.projectName) ?? 'unknown'} (${saved})`,
    `Project folder: ${facts.projectFolder ?? 'unavailable'}`,
    `Corvi folder: ${facts.systemRoot ?? 'unavailable'}`,
  ];
  const tail = [`Attachments: ${facts.attachmentCount}`, planLine(facts.plan), '</corvi_turn_context>'];
  const fixed = [...head, ...tail].join('\n').length;
  const selection = selectionText(facts.references, facts.reads, Math.max(0, SELECTION_BUDGET - fixed - 1));
  return [...head, selection, ...tail].join('\n');
}

// ---- preparing the context a turn asks for ----------------------------------------------------

export interface PrepareInput {
  references: readonly AeReference[];
  attachmentCount: number;
  runId: string;
  serverRoot?: string;
  plan?: PlanRecord;
  onReferencesResolved?: (references: readonly AeReference[], reads: readonly ReferenceRead[]) => void;
}

export async function prepareTurnContext(input: PrepareInput) {
  const reportBy = Date.now() + RESOLVE_BUDGET_MS;
  const api = workspaceApi;
  const [, status] = await Promise.all([
    api.getState().refreshLiveContext().catch(() => {}),
    getCorviRuntimeStatus().catch(() => undefined),
  ]);
  const runtimeStatus = asObject(status);
  const project = asObject(runtimeStatus?.project);
  const paths = asObject(await ensureProjectDirs(text(project?.projectPath)).catch(() => undefined));
  const live = api.getState().liveReferences.map((reference) => ({ ...reference, implicit: true }));
  const key = (reference: AeReference) => {
    const descriptor = referenceDescriptor(reference);
    return JSON.stringify([descriptor.kind, descriptor.target]);
  };
  const picked = new Set(input.references.map(key));
  const references = [...input.references, ...live.filter((reference) => !picked.has(key(reference)))];
  const reads = await resolveReferences(references, input.serverRoot, input.runId);
  if (Date.now() < reportBy) input.onReferencesResolved?.(references, reads);
  const context = turnContext({
    runtimeStatus,
    plan: input.plan,
    projectFolder: text(paths?.projectRoot),
    systemRoot: text(paths?.systemRoot),
    attachmentCount: input.attachmentCount,
    references: [],
  });
  return {
    ok: true,
    context,
    activePlan: input.plan ?? null,
    references: references.map(referenceDescriptor),
    snapshot: {
      reads: reads.filter((read) => read.status !== 're-resolved'),
      retries: reads.filter((read) => read.status === 're-resolved').map((read) => ({ id: read.ref.id, matches: [read] })),
    },
  };
}

// The reads as a user message keeps them: each with its reference's label and display text.
export function readsForMessage(references: readonly AeReference[], reads: readonly ReferenceRead[]): JsonObject[] {
  return reads.map((read, index) => ({ ...read, label: references[index]?.label, displayText: references[index]?.displayText }));
}
