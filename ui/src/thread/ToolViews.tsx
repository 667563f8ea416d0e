// Tool activity: the group with its headline, the staggered row list, a row
// per call (or per batch operation), the details under a row, and the plan
// card with its step rows.
import { memo, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { formatDuration } from '../conversation/formats';
import type { PlanUpdatedEvent, ThreadToolRecord } from '../conversation/model';
import { toolFailureMessage, shortFailureReason } from '../conversation/failures';
import {
  batchOperations,
  type BatchOperation,
  planProgress,
  planStepRows,
  type PlanStepRow,
  redactSecrets,
  scriptText,
  stepCount,
  targetPath,
} from '../conversation/toolRows';
import { baseName, touchSummary, type VisibleCall } from '../conversation/toolTouches';
import { bareToolName, toolDisplayTitle } from '../conversation/toolTitles';
import { useLocale, useTranslate } from '../foundation/locale';
import { Collapsible } from '../primitives/Collapsible';
import { Icon } from '../primitives/Icon';
import { useWorkspaceStore } from '../stores/workspace';
import { ReferenceChipContent } from '../composer/ReferenceChip';
import { toolResultReferences } from '../composer/toolResultReferences';
import { CodeBlock } from './CodeBlock';
import { CopyButton } from './CopyButton';
import { framesOfCall, generatedImageOf } from './media';
import { GeneratedImageCard, GeneratingCard, ReuseStrip, ToolFrames } from './MediaCards';
import { useReducedMotion } from './motion';
import { PathLink, TextWithPathLinks } from './PathLink';
import { isLocalPath } from './paths';
import { StatusMatrix } from './StatusMatrix';
import {
  agentNeverStarted,
  argumentSummary,
  callDurationMs,
  callFailed,
  changes,
  commandOutput,
  detailsText,
  groupHeadline,
  isPluginCall,
  isShellCall,
  readFailureKey,
  readImage,
  rowText,
  stripImages,
  targetText,
  visibleCalls,
} from './toolView';
import { visibleName } from '../foundation/visibleText';

const useDeveloperMode = () => useWorkspaceStore((state) => state.settings.developerMode);
const IMAGE_NAME = /\.(png|jpe?g|webp|gif|svg|psd|avif|heic|bmp|tiff?|exr|hdr)$/i;

// Fields a group or row shows; a memoised view redraws only when these change.
const shownFields = (tool: ThreadToolRecord) => [
  tool.call.id,
  tool.status,
  tool.recovered,
  tool.awaiting,
  tool.call.preparing,
  tool.call.arguments,
  tool.call.target,
  tool.result,
  tool.error,
  tool['tool.progress']?.progress,
  tool['tool.progress']?.phase,
];
const sameTools = (a: readonly ThreadToolRecord[], b: readonly ThreadToolRecord[]) =>
  a.length === b.length && a.every((tool, index) => shownFields(tool).every((field, at) => field === shownFields(b[index]!)[at]));

export function StatusIcon({
  status,
  awaiting,
  recovered,
}: {
  status: 'running' | 'completed' | 'failed';
  awaiting?: boolean;
  recovered?: boolean;
}) {
  const tr = useTranslate();
  if (recovered) {
    return (
      <span role="img" title={tr('thread.subagent.recoveredStep')} aria-label={tr('thread.subagent.recoveredStep')}>
        <Icon name="remove" className="!text-[16px] text-on-surface-variant" />
      </span>
    );
  }
  const label =
    status === 'running' ? tr('thread.status.executing') : status === 'failed' ? tr('thread.tool.notDone') : tr('thread.tools.completed', { count: 1 });
  return (
    <span role="img" aria-label={label} data-awaiting={awaiting || undefined} className="corvi-status-icon size-[18px] place-items-center">
      {status === 'running' ? (
        <span className="corvi-ring" />
      ) : status === 'failed' ? (
        <Icon name="error" className="corvi-icon-filled !text-[16px] text-error" />
      ) : (
        <Icon name="check" className="corvi-check !text-[16px] text-on-surface-variant" />
      )}
    </span>
  );
}

function FileChips({ tool }: { tool: ThreadToolRecord }) {
  const tr = useTranslate();
  const summary = touchSummary(tool);
  if (summary.kind !== 'read' && summary.kind !== 'write') return null;
  return (
    <>
      {summary.files.map((file) => (
        <span key={file.path} className="corvi-tool-file-chip">
          <Icon name={IMAGE_NAME.test(file.path) ? 'image' : 'description'} className="!text-[14px]" />
          <PathLink path={file.path} />
          {file.range && <span>{tr('thread.group.lineRange', { start: file.range.start, end: file.range.end })}</span>}
          {readImage(tool)?.dimensions && <span>{readImage(tool)!.dimensions}</span>}
          {file.added !== undefined && file.added > 0 && <span className="text-success">+{file.added}</span>}
          {file.removed !== undefined && file.removed > 0 && <span className="text-error">−{file.removed}</span>}
        </span>
      ))}
    </>
  );
}

function expandable(tool: ThreadToolRecord, developerMode: boolean): boolean {
  const kind = touchSummary(tool).kind;
  if (agentNeverStarted(tool) && !developerMode) return false;
  if (kind === 'skill' && !developerMode) return false;
  return (
    isPluginCall(tool.call.name) ||
    developerMode ||
    !!tool.error ||
    kind === 'write' ||
    kind === 'command' ||
    isGeneratingImage(tool) ||
    !!generatedImageOf(tool) ||
    framesOfCall(tool).length > 0
  );
}

const isGeneratingImage = (tool: ThreadToolRecord) => bareToolName(tool.call.name) === 'generate_image' && tool.status === 'running';

// What a call shows under its details: the generated image, else the frames it looked at.
function CallMedia({ tool }: { tool: ThreadToolRecord }) {
  if (isPluginCall(tool.call.name)) return null;
  const image = generatedImageOf(tool);
  return image ? <GeneratedImageCard image={image} /> : <ToolFrames frames={framesOfCall(tool)} />;
}

export const ToolRow = memo(
  function ToolRow({ tool, now, delayMs, referenceCount = 0 }: { tool: ThreadToolRecord; now: number; delayMs: number; referenceCount?: number }) {
    const tr = useTranslate();
    const locale = useLocale();
    const developerMode = useDeveloperMode();
    const [open, setOpen] = useState(false);
    useEffect(() => {
      if (tool.recovered) setOpen(false);
    }, [tool.recovered]);
    const summary = touchSummary(tool);
    const generated = generatedImageOf(tool);
    const canOpen = expandable(tool, developerMode);
    const label = rowText(tool, locale);
    const target = targetText(tool, developerMode, targetPath);
    const shownStatus = tool.recovered ? 'recovered' : callFailed(tool) && tool.status !== 'running' ? 'failed' : tool.status;
    const duration = callDurationMs(tool, now);
    const showDuration = developerMode || (summary.kind === 'command' && (duration ?? 0) > 5000);
    const head = (
      <button
        type="button"
        disabled={!canOpen}
        aria-expanded={canOpen ? open : undefined}
        className="flex w-full min-w-0 items-center gap-2 rounded-md px-1 py-0.5 text-left text-body-sm hover:bg-surface-container-high disabled:cursor-default disabled:hover:bg-transparent"
      >
        {agentNeverStarted(tool) ? (
          <Icon name="block" className="!text-[16px] text-on-surface-variant" />
        ) : tool.recovered ? (
          <Icon name="replay" className="!text-[16px] text-on-surface-variant" />
        ) : (
          <StatusIcon status={shownStatus === 'recovered' ? 'failed' : shownStatus} awaiting={tool.awaiting} />
        )}
        <span className="min-w-0 flex-1 truncate text-on-surface" title={label}>
          {label}
          {tool.recovered && <span className="ml-1 text-on-surface-variant">{tr('thread.tool.retried')}</span>}
          {summary.kind === 'other' && target && !isLocalPath(target) && <span className="ml-1 text-on-surface-variant">· {visibleName(target)}</span>}
          {summary.kind === 'skill' && summary.label && <span className="corvi-tool-skill-chip ml-1 align-middle">{summary.label}</span>}
          {summary.kind === 'skill' && referenceCount > 0 && (
            <span className="ml-1 text-on-surface-variant">· {tr('thread.group.references', { count: referenceCount })}</span>
          )}
          {summary.kind === 'command' && summary.label && <span className="ml-1 font-mono text-on-surface-variant">{summary.label}</span>}
        </span>
        {showDuration && duration !== undefined && <span className="text-label-sm text-on-surface-variant">{formatDuration(duration)}</span>}
        {canOpen && <Icon name="expand_more" className={`!text-[16px] text-on-surface-variant transition-transform ${open ? 'rotate-180' : ''}`} />}
      </button>
    );
    return (
      <div
        data-testid="tool-call-row"
        data-status={shownStatus}
        className="corvi-enter"
        style={{ ['--corvi-enter-delay' as string]: `${delayMs}ms` }}
      >
        <Collapsible open={canOpen && open} onOpenChange={setOpen} trigger={head}>
          <ToolDetails tool={tool} now={now} />
        </Collapsible>
        {(summary.kind === 'read' || summary.kind === 'write') && summary.files.length > 0 && (
          <div className="ml-7 flex flex-wrap gap-1">
            <FileChips tool={tool} />
          </div>
        )}
        {summary.kind === 'other' && target && isLocalPath(target) && (
          <div className="ml-7">
            <PathLink path={target} />
          </div>
        )}
        {generated?.reuse && <ReuseStrip callId={tool.call.id} image={generated} />}
      </div>
    );
  },
  (before, after) =>
    before.delayMs === after.delayMs &&
    before.referenceCount === after.referenceCount &&
    sameTools([before.tool], [after.tool]) &&
    (after.tool.status !== 'running' || before.now === after.now),
);

function BatchOperationRow({ tool, operation, delayMs }: { tool: ThreadToolRecord; operation: BatchOperation; delayMs: number }) {
  const tr = useTranslate();
  const locale = useLocale();
  const recoveredFailure = operation.status === 'failed' && !!tool.recovered;
  const bare = operation.tool.replace(/^ae[_-]/i, '');
  const label =
    bare === 'set_layer' && operation.action === 'delete' ? tr('thread.tool.summary.deleteLayers') : toolDisplayTitle(operation.tool, locale);
  const failure = { message: operation.error, code: operation.errorCode };
  return (
    <div
      data-testid="tool-call-row"
      data-status={recoveredFailure ? 'recovered' : operation.status}
      className="corvi-enter"
      style={{ ['--corvi-enter-delay' as string]: `${delayMs}ms` }}
    >
      <div data-testid="batch-op-row" data-ok={operation.ok || undefined} className="flex min-w-0 items-center gap-2 px-1 py-0.5 text-body-sm">
        {operation.status === 'skipped' ? (
          <Icon name="remove" className="!text-[16px] text-on-surface-variant" />
        ) : (
          <StatusIcon status={operation.status as 'running' | 'completed' | 'failed'} recovered={recoveredFailure} />
        )}
        <span className="min-w-0 flex-1 truncate text-on-surface">
          {label}
          {operation.target && <span className="ml-1 text-on-surface-variant">· {operation.target}</span>}
        </span>
        {operation.status === 'skipped' && <span className="text-label-sm text-on-surface-variant">{tr('thread.todo.status.skipped')}</span>}
        {operation.status === 'failed' &&
          (tool.recovered ? (
            <span className="text-label-sm text-on-surface-variant">{tr('thread.tool.retried')}</span>
          ) : (
            <span className="text-label-sm text-error" title={toolFailureMessage(failure, locale, true)}>
              {shortFailureReason(failure, locale)}
            </span>
          ))}
      </div>
    </div>
  );
}

function BatchDetailsRow({ tool, now }: { tool: ThreadToolRecord; now: number }) {
  const tr = useTranslate();
  const locale = useLocale();
  const [open, setOpen] = useState(false);
  const trigger = (
    <button type="button" aria-expanded={open} className="ml-7 text-label-sm text-on-surface-variant hover:text-on-surface">
      {toolDisplayTitle(tool.call.name, locale)} · {tr('thread.tool.result')}
    </button>
  );
  return (
    <div data-testid="batch-details">
      <Collapsible open={open} onOpenChange={setOpen} trigger={trigger}>
        <ToolDetails tool={tool} now={now} />
      </Collapsible>
    </div>
  );
}

// Enter delays: an entry keeps the delay it first showed with; new entries
// stagger by 70 ms, at most 700 ms.
function useEnterDelays(keys: readonly string[], visible: boolean, stagger: boolean): number[] {
  const reduced = useReducedMotion();
  const seen = useRef(new Map<string, number>());
  let fresh = 0;
  const delays = keys.map((key) => {
    if (reduced || !visible) return 0;
    const known = seen.current.get(key);
    if (known !== undefined) return known;
    return stagger ? Math.min(70 * fresh++, 700) : 0;
  });
  useLayoutEffect(() => {
    if (!visible) return;
    keys.forEach((key, index) => {
      if (!seen.current.has(key)) seen.current.set(key, delays[index]!);
    });
  });
  return delays;
}

export function ToolRowList({
  tools,
  contextTools,
  now,
  visible,
  stagger,
}: {
  tools: readonly ThreadToolRecord[];
  contextTools: readonly ThreadToolRecord[];
  now: number;
  visible: boolean;
  stagger: boolean;
}) {
  const developerMode = useDeveloperMode();
  type Entry = { key: string; entry: VisibleCall; operation?: BatchOperation; last: boolean };
  const entries = visibleCalls(tools, contextTools, developerMode).flatMap((entry): Entry[] => {
    const operations = batchOperations(entry.tool);
    if (operations.length === 0) return [{ key: JSON.stringify([entry.tool.call.id]), entry, last: false }];
    return operations.map((operation, index) => ({
      key: JSON.stringify([entry.tool.call.id, operation.index]),
      entry,
      operation,
      last: index === operations.length - 1,
    }));
  });
  const delays = useEnterDelays(
    entries.map((entry) => entry.key),
    visible,
    stagger,
  );
  return (
    <div data-testid="tool-call-list" className="flex flex-col gap-0.5 py-1">
      {entries.map(({ key, entry, operation, last }, index) =>
        operation ? (
          <div key={key}>
            <BatchOperationRow tool={entry.tool} operation={operation} delayMs={delays[index]!} />
            {last && (developerMode || entry.tool.error || generatedImageOf(entry.tool) || framesOfCall(entry.tool).length > 0) && (
              <BatchDetailsRow tool={entry.tool} now={now} />
            )}
          </div>
        ) : (
          <ToolRow key={key} tool={entry.tool} now={now} delayMs={delays[index]!} referenceCount={entry.referenceCount} />
        ),
      )}
    </div>
  );
}

export const ToolGroup = memo(
  function ToolGroup({
    tools,
    contextTools = tools,
    now,
    turnRunning,
    stepLabel,
  }: {
    tools: ThreadToolRecord[];
    contextTools?: ThreadToolRecord[];
    now: number;
    turnRunning: boolean;
    stepLabel?: string;
  }) {
    const tr = useTranslate();
    const locale = useLocale();
    const developerMode = useDeveloperMode();
    const [chosen, setChosen] = useState<boolean>();
    const visible = visibleCalls(tools, contextTools, developerMode).map((entry) => entry.tool);
    if (visible.length === 0) return null;
    const running = visible.some((tool) => tool.status === 'running');
    const failed = visible.some(callFailed);
    const open = chosen ?? (turnRunning || running || failed);
    const headline = groupHeadline(visible, locale);
    const steps = stepCount(visible);
    const totalMs = visible.reduce((sum, tool) => sum + (callDurationMs(tool, now) ?? 0), 0);
    const trigger = (
      <button
        type="button"
        aria-expanded={open}
        className="flex w-full min-w-0 items-center gap-2 rounded-md px-1 py-1 text-left text-body-sm text-on-surface-variant hover:bg-surface-container-high"
      >
        <StatusMatrix state={running ? 'running' : failed ? 'failed' : 'done'} />
        <span key={headline} className={`corvi-enter min-w-0 truncate ${failed && !running ? 'text-error' : ''}`}>
          {headline}
        </span>
        {(running || failed) && <span className="shrink-0 text-on-surface-variant">{tr('thread.tools.steps', { count: steps })}</span>}
        {stepLabel && <span className="min-w-0 truncate text-on-surface-variant">· {stepLabel}</span>}
        <span className="flex-1" />
        {!running && developerMode && <span className="text-label-sm text-on-surface-variant">{formatDuration(totalMs)}</span>}
        <Icon name="expand_more" className={`!text-[16px] text-on-surface-variant transition-transform ${open ? 'rotate-180' : ''}`} />
      </button>
    );
    return (
      <div data-testid="tool-call-group">
        <Collapsible open={open} onOpenChange={setChosen} trigger={trigger}>
          <ToolRowList tools={visible} contextTools={contextTools} now={now} visible={open} stagger={turnRunning || running || chosen === true} />
        </Collapsible>
      </div>
    );
  },
  (before, after) =>
    before.stepLabel === after.stepLabel &&
    before.contextTools === after.contextTools &&
    before.turnRunning === after.turnRunning &&
    sameTools(before.tools, after.tools) &&
    (before.now === after.now || !after.tools.some((tool) => tool.status === 'running')),
);

function Section({ label, children }: { label: string; children: React.ReactNode }) {
  return (
    <div className="flex gap-2 text-body-sm">
      <span className="w-[72px] shrink-0 text-on-surface-variant">{label}</span>
      <div className="min-w-0 flex-1 break-words text-on-surface-variant">{children}</div>
    </div>
  );
}

// `developerMode` false keeps the plain view whatever the setting says.
export function ToolDetails({
  tool: original,
  now,
  showPayload = false,
  developerMode: allowDeveloper = true,
}: {
  tool: ThreadToolRecord;
  now: number;
  showPayload?: boolean;
  developerMode?: boolean;
}) {
  const tr = useTranslate();
  const locale = useLocale();
  const developerMode = useDeveloperMode() && allowDeveloper && !isPluginCall(original.call.name);
  const [scriptOpen, setScriptOpen] = useState(false);
  const tool = stripImages(original) as ThreadToolRecord;
  const name = tool.call.name;
  const shell = isShellCall(name);
  const script = scriptText(name, tool.call.arguments);
  const diff = changes(tool);
  const command = shell ? commandOutput(tool) : undefined;
  const args = argumentSummary(tool.call.arguments, { skip: ['target', 'script', 'jsx', 'cmd'], nested: true });
  const output = readImage(tool)?.description ?? argumentSummary(tool.result?.output);
  const references = tool.status === 'completed' && !isPluginCall(name) ? toolResultReferences(tool.result?.output, tool.call.arguments) : [];
  const failureKey = readFailureKey(tool);
  const failure = failureKey ? tr(failureKey) : toolFailureMessage(tool.error, locale);
  const duration = formatDuration(callDurationMs(original, now));
  const input = (
    <Section label={tr('thread.tool.input')}>
      <div data-testid="tool-arguments">
        {args ? <TextWithPathLinks text={args} /> : tool.status === 'running' && tool.argumentsText ? tool.argumentsText.slice(0, 200) : script ? null : '—'}
      </div>
      {script && (
        <>
          <button type="button" aria-expanded={scriptOpen} onClick={() => setScriptOpen(!scriptOpen)} className="text-label-sm text-primary hover:underline">
            {shell
              ? tr(scriptOpen ? 'thread.tool.hideCommand' : 'thread.tool.showCommand')
              : scriptOpen
                ? tr('thread.tool.hideScript')
                : tr('thread.tool.showScript', { lines: script.split('\n').length })}
          </button>
          {scriptOpen && <CodeBlock code={script} language={shell ? 'shell' : 'extendscript'} maxHeightRem={16} />}
        </>
      )}
    </Section>
  );
  const outputSection = (
    <Section label={tr('thread.tool.output')}>
      <div data-testid="tool-output" className={tool.recovered ? 'text-on-surface-variant' : ''}>
        {isGeneratingImage(tool) ? (
          <GeneratingCard progress={tool['tool.progress']} />
        ) : tool.status === 'running' ? (
          tr(tool.awaiting ? 'thread.tool.runningInAe' : 'thread.tool.preparing')
        ) : tool.error ? (
          <span className="whitespace-pre-wrap">{toolFailureMessage(tool.error, locale, true)}</span>
        ) : (
          <TextWithPathLinks text={output || tool.result?.summary || '—'} />
        )}
      </div>
    </Section>
  );
  let body: React.ReactNode;
  if (developerMode) {
    // Secrets are masked here as in the copied details.
    const record = tool.error?.envelope
      ? redactSecrets(tool.error.envelope)
      : { id: tool.call.id, tool: name, input: redactSecrets(tool.call.arguments), output: redactSecrets(tool.result?.output), error: redactSecrets(tool.error) };
    body = (
      <>
        {duration && <div className="text-label-sm text-on-surface-variant">{duration}</div>}
        <CodeBlock code={JSON.stringify(record, null, 2) ?? ''} language="json" maxHeightRem={16} />
        {input}
        {outputSection}
      </>
    );
  } else if (showPayload) {
    body = (
      <>
        <Section label={tr('thread.tool.input')}>
          <CodeBlock code={typeof tool.call.arguments === 'string' ? tool.call.arguments : (JSON.stringify(redactSecrets(tool.call.arguments), null, 2) ?? '')} language="json" previewLines={null} />
        </Section>
        {tool.result?.output !== undefined && (
          <Section label={tr('thread.tool.output')}>
            <span className="whitespace-pre-wrap">{typeof tool.result.output === 'string' ? tool.result.output : JSON.stringify(tool.result.output, null, 2)}</span>
          </Section>
        )}
        {tool.error?.message && <div className="text-error">{tool.error.message}</div>}
      </>
    );
  } else if (shell) {
    const printed = [command?.text, command?.exitCode !== undefined ? tr('thread.tool.exitCode', { code: command.exitCode }) : undefined]
      .filter(Boolean)
      .join('\n');
    body = (
      <>
        {script && <CodeBlock code={script} language="shell" label={tr('thread.tool.command')} previewLines={null} />}
        {printed ? <CodeBlock code={printed} label={tr('thread.tool.output')} previewLines={null} /> : !script && <div>{failure}</div>}
      </>
    );
  } else {
    body = (
      <>
        {tool.status === 'failed' && <div className="text-error">{failure}</div>}
        {diff && diff.length > 0 && (
          <CodeBlock code={diff.join('\n')} language="diff" label={tr('thread.tool.changes')} expandLabel={tr('thread.tool.showAllLines', { count: diff.length })} />
        )}
        {isGeneratingImage(tool) && <GeneratingCard progress={tool['tool.progress']} />}
        {tool.status === 'completed' && !diff && <div>{tr('thread.tools.completed', { count: stepCount([tool]) })}</div>}
      </>
    );
  }
  return (
    <div data-testid="tool-call-details" className="relative ml-7 mt-1 flex flex-col gap-1.5 rounded-lg bg-surface-container-low p-2 pr-9">
      <CopyButton text={() => detailsText([original], now)} label={tr('thread.tool.copyDetails')} compact className="absolute right-1 top-1" />
      {body}
      {references.length > 0 && (
        <div className="flex flex-wrap gap-1">
          {references.map((reference) => (
            <button
              key={reference.id}
              type="button"
              onClick={() => useWorkspaceStore.getState().insertReference(reference)}
              className="corvi-press inline-flex items-center rounded-md bg-surface-container-high px-1.5 text-label-md text-on-surface hover:bg-surface-container-highest"
            >
              <ReferenceChipContent reference={reference} />
            </button>
          ))}
        </div>
      )}
      <CallMedia tool={original} />
    </div>
  );
}

const STEP_ICONS: Record<string, string> = {
  completed: 'check',
  failed: 'close',
  paused: 'pause',
  skipped: 'remove',
  pending: 'radio_button_unchecked',
};

function PlanStep({ row, cardOpen, now }: { row: PlanStepRow; cardOpen: boolean; now: number }) {
  const tr = useTranslate();
  const locale = useLocale();
  const developerMode = useDeveloperMode();
  const [open, setOpen] = useState(false);
  const { step, state, tools, frames } = row;
  const empty = tools.length === 0 && frames.length === 0;
  const note = step.note?.trim();
  const shownNote = note && !developerMode && /^[A-Z][A-Z0-9_]+$/.test(note) ? shortFailureReason({ code: note }, locale) : note;
  const tone =
    state === 'completed' || state === 'skipped'
      ? 'text-on-surface-variant'
      : state === 'failed'
        ? 'text-error'
        : state === 'pending'
          ? 'text-on-surface-variant'
          : 'text-on-surface';
  const trigger = (
    <button type="button" disabled={empty} aria-expanded={empty ? undefined : open} className="flex w-full min-w-0 items-center gap-2 rounded-md px-1 py-0.5 text-left text-body-sm hover:bg-surface-container-high disabled:hover:bg-transparent">
      {state === 'in_progress' ? (
        <span className="corvi-ring mx-[3px]" />
      ) : (
        <Icon name={STEP_ICONS[state] ?? 'radio_button_unchecked'} className={`!text-[16px] ${state === 'failed' ? 'text-error' : 'text-on-surface-variant'}`} />
      )}
      <span className={`min-w-0 flex-1 truncate ${tone}`}>
        <span className={`corvi-task-label ${state === 'skipped' ? 'line-through' : ''}`}>{step.title ?? step.label}</span>
        {state === 'paused' && <span> · {tr('thread.delivery.reason.paused')}</span>}
        {shownNote && <span className="text-on-surface-variant"> · {shownNote}</span>}
      </span>
      {tools.length > 0 && <span className="text-label-sm text-on-surface-variant">{tr('thread.todo.tools', { count: stepCount(tools) })}</span>}
      {frames.length > 0 && <span className="text-label-sm text-on-surface-variant">{tr('thread.todo.frames', { count: frames.length })}</span>}
      <Icon name="expand_more" className={`!text-[16px] text-on-surface-variant ${empty ? 'invisible' : ''} ${open ? 'rotate-180' : ''}`} />
    </button>
  );
  return (
    <div data-testid="todo-step" data-status={state}>
      <Collapsible open={open && !empty} onOpenChange={setOpen} trigger={trigger}>
        <div className="ml-6">
          {tools.length > 0 ? (
            <ToolRowList tools={tools} contextTools={tools} now={now} visible={open && cardOpen} stagger />
          ) : (
            <div className="text-body-sm text-on-surface-variant">{tr('thread.todo.noTools')}</div>
          )}
          {frames.length > 0 && (
            <div className="mt-1 flex flex-wrap gap-1">
              {frames.map((frame) => (
                <span key={frame} title={visibleName(frame)} className="corvi-tool-file-chip">
                  {visibleName(baseName(frame))}
                </span>
              ))}
            </div>
          )}
        </div>
      </Collapsible>
    </div>
  );
}

export function planStatus(rows: readonly PlanStepRow[]): 'failed' | 'in_progress' | 'paused' | 'completed' {
  if (rows.some((row) => row.state === 'failed' || row.step.status === 'failed')) return 'failed';
  if (rows.some((row) => row.state === 'in_progress')) return 'in_progress';
  if (rows.some((row) => row.state !== 'completed' && row.state !== 'skipped')) return 'paused';
  return 'completed';
}

export function PlanCard({
  plan,
  tools,
  variant = 'thread',
  defaultCollapsed,
  now,
  onFaded,
}: {
  plan: PlanUpdatedEvent;
  tools: ThreadToolRecord[];
  variant?: 'thread' | 'docked';
  defaultCollapsed?: boolean;
  now: number;
  onFaded?: () => void;
}) {
  const tr = useTranslate();
  const rows = planStepRows(plan.steps, tools);
  const status = planStatus(rows);
  const { done, total } = planProgress(plan.steps);
  const [open, setOpen] = useState(!(defaultCollapsed ?? (variant === 'docked' || status === 'completed')));
  const [faded, setFaded] = useState(false);
  const docked = variant === 'docked';
  useEffect(() => {
    if (!docked || status !== 'completed') return;
    setOpen(false);
    setFaded(false);
    const fade = setTimeout(() => setFaded(true), 4000);
    const gone = setTimeout(() => onFaded?.(), 4200);
    return () => {
      clearTimeout(fade);
      clearTimeout(gone);
    };
    // The timers start over for a new plan or a changed step list.
    // onFaded is the owner's callback; a new one does not restart them.
  }, [docked, status, plan.planId, plan.steps.length]);
  const trigger = (
    <button type="button" aria-expanded={open} className="flex w-full min-w-0 items-center gap-2 px-2 py-1.5 text-left text-body-sm">
      {status === 'in_progress' ? (
        <span className="corvi-ring mx-[3px]" />
      ) : (
        <Icon name={status === 'failed' ? 'close' : status === 'paused' ? 'pause' : 'check'} className={`!text-[16px] ${status === 'failed' ? 'text-error' : 'text-on-surface-variant'}`} />
      )}
      <span className="min-w-0 flex-1 truncate font-medium text-on-surface">{plan.title || tr('thread.plan.title')}</span>
      <span className="text-label-sm text-on-surface-variant">{tr('thread.plan.progress', { done, total: Math.max(1, total) })}</span>
      <Icon name="expand_more" className={`!text-[16px] text-on-surface-variant transition-transform ${open ? 'rotate-180' : ''}`} />
    </button>
  );
  return (
    <div
      data-testid={docked ? 'docked-plan' : 'plan-card'}
      data-plan-status={status}
      inert={faded}
      className={`rounded-xl border border-outline-variant/60 bg-surface-container-low transition-opacity duration-motion-slow ${faded ? 'pointer-events-none opacity-0' : ''}`}
    >
      <Collapsible open={open} onOpenChange={setOpen} trigger={trigger}>
        <div className="flex flex-col px-1 pb-1">
          {rows.map((row) => (
            <PlanStep key={row.step.id} row={row} cardOpen={open} now={now} />
          ))}
        </div>
      </Collapsible>
    </div>
  );
}
