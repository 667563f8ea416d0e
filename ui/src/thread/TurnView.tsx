// One turn drawn top to bottom: background notices, the user's message, the
// blocks, the status line, and the outcome.
import { memo } from 'react';
import type { ConversationEvent, ConversationMessage } from '../conversation/model';
import { elapsedMs, formatDuration } from '../conversation/formats';
import { activePlanStepLabel } from '../conversation/toolRows';
import { resultDisplayKind } from '../conversation/eventLists';
import { asObject, text } from '../conversation/values';
import { useLocale, useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import { useOverlayStore } from '../app/overlays';
import type { ReferenceRead } from './chips';
import { AnswerView, ReasoningTraceView, UserMessageView } from './MessageViews';
import { DeliverySheet, FailureCard, type FollowUpCallback, FollowUpChips, type RecoveryCallback, ResultSummary } from './OutcomeViews';
import { DeliverableCard } from './DeliverableCard';
import { deliveredFiles } from './deliverables';
import { FrameStrip } from './MediaCards';
import { MemoryLine } from './MemoryLine';
import { QuestionBlock } from './QuestionCards';
import { StatusMatrix } from './StatusMatrix';
import type { StoryboardPreview } from './storyboard/board';
import { StoryboardCard } from './storyboard/StoryboardCard';
import { BackgroundNotice, SubagentPills } from './subagents/SubagentPills';
import { ToolGroup } from './ToolViews';
import { type Block, isHiddenTool, statusPhase, type Turn } from './turns';
import { usageLabel } from './usage';
import { visibleName } from '../foundation/visibleText';

export interface TurnCallbacks {
  onFollowUp?: FollowUpCallback;
  onRecovery?: RecoveryCallback;
}

// One empty list for every message without one, so the memoised view is not
// drawn again for a fresh empty list on each render of its turn.
const NONE: never[] = [];

function UserMessage({ message, now }: { message: ConversationMessage; now: number }) {
  return (
    <UserMessageView
      text={message.text}
      attachments={message.attachments ?? NONE}
      references={(message.references ?? NONE) as ReferenceRead[]}
      steer={message.steer}
      createdAt={message.createdAt}
      now={now}
    />
  );
}

function ContextCard({ event }: { event: ConversationEvent }) {
  const tr = useTranslate();
  const rows: [string, string][] = [
    [tr('thread.context.project'), text(event.projectName) ?? tr('thread.context.unknown')],
    [tr('thread.context.comp'), text(event.compName) ?? tr('thread.context.noComp')],
    [tr('thread.context.selection'), text(event.selectionSummary) ?? tr('thread.context.noSelection')],
  ];
  return (
    <div data-testid="context-card" className="flex flex-col gap-1 rounded-xl border border-outline-variant/60 bg-surface-container-low p-2.5 text-body-sm">
      <div className="flex items-center gap-1.5 font-medium text-on-surface">
        <Icon name="linked_services" className="corvi-icon-filled !text-[16px] text-primary" />
        {tr('thread.context.title')}
      </div>
      <dl className="grid grid-cols-[auto_1fr] gap-x-3">
        {rows.map(([label, value]) => (
          <div key={label} className="contents">
            <dt className="text-on-surface-variant">{label}</dt>
            <dd className="truncate text-on-surface-variant">{value}</dd>
          </div>
        ))}
      </dl>
    </div>
  );
}

function UnderstandingCard({ event }: { event: ConversationEvent }) {
  const tr = useTranslate();
  const items = Array.isArray(event.items) ? event.items.map(asObject) : [];
  return (
    <div data-testid="understanding-card" className="flex flex-col gap-1 rounded-xl border border-outline-variant/60 bg-surface-container-low p-2.5 text-body-sm">
      <div className="flex items-center gap-1.5 font-medium text-on-surface">
        <Icon name="neurology" className="corvi-icon-filled !text-[16px] text-primary" />
        <span className="flex-1">{text(event.title)}</span>
        <span className="rounded-full bg-surface-container-high px-2 text-label-sm text-on-surface-variant">
          {event.status === 'ready' ? tr('thread.understanding.ready') : tr('thread.understanding.checking')}
        </span>
      </div>
      {items.map((item, index) => (
        <div key={index} className="flex gap-2">
          <span className="shrink-0 text-on-surface-variant">{text(item?.label)}</span>
          <span className="truncate text-on-surface-variant">{text(item?.value) ?? String(item?.value ?? '')}</span>
        </div>
      ))}
    </div>
  );
}

function SkillRow({ event }: { event: ConversationEvent }) {
  const tr = useTranslate();
  const openSkill = useOverlayStore((state) => state.openSkill);
  const skill = asObject(event.skill) ?? {};
  const name = text(skill.displayName) ?? text(skill.name) ?? '';
  if (event.type === 'skill.learning-failed') {
    return <p className="text-body-sm text-on-surface-variant">{tr('thread.skill.learningFailed')}</p>;
  }
  if (event.type === 'skill.learned') {
    return (
      <div data-testid="learned-skill-result" className="text-body-sm">
        <button type="button" onClick={() => openSkill(text(skill.name) ?? null)} className="text-primary hover:underline">
          {tr('thread.skill.learned', { name: visibleName(name) })}
        </button>
        {text(skill.summary) && <p className="text-on-surface-variant">{text(skill.summary)}</p>}
      </div>
    );
  }
  const selected = event.type === 'skill.selected';
  return (
    <div data-testid="skill-card" className="flex items-start gap-1.5 text-body-sm">
      <Icon name={selected ? 'rule_settings' : 'description'} className="corvi-icon-filled !text-[16px] text-secondary" />
      <div className="min-w-0">
        <div className="text-on-surface">{tr(selected ? 'thread.skill.selected' : 'thread.skill.loaded', { name })}</div>
        <div className="text-on-surface-variant">{selected ? (text(skill.reason) ?? text(skill.name)) : tr('thread.skill.loadedDetail')}</div>
      </div>
    </div>
  );
}

function StatusLine({ turn, now, stoppedTasks }: { turn: Turn; now: number; stoppedTasks: number }) {
  const tr = useTranslate();
  const phase = statusPhase(turn);
  const working =
    turn.state.tools.some((tool) => tool.status === 'running' && !isHiddenTool(tool.call.name)) ||
    turn.state.subagents.some((agent) => agent.status === 'running');
  const statusText =
    stoppedTasks > 0
      ? tr('thread.background.replyStopped', { count: stoppedTasks })
      : phase === 'compacted'
        ? '整理了前面的对话'
        : tr(phase === 'generating' ? 'thread.status.generating' : phase === 'executing' ? 'thread.status.executing' : 'thread.status.thinking');
  const elapsed = formatDuration(elapsedMs(turn.startedAt, now));
  return (
    <div data-testid="status-line" role="status" aria-live="polite" className="flex items-center gap-2 text-body-sm text-on-surface-variant">
      {!(working && stoppedTasks === 0) && (
        <>
          <StatusMatrix state={stoppedTasks > 0 ? 'stopped' : 'running'} />
          <span className="corvi-shimmer-text">{statusText}</span>
        </>
      )}
      {elapsed && <span className="text-on-surface-variant">{elapsed}</span>}
    </div>
  );
}

function BlockView({ block, turn, now, first }: { block: Block; turn: Turn; now: number; first: boolean }) {
  const locale = useLocale();
  const terminal = !!turn.result || !!turn.failure;
  switch (block.kind) {
    case 'message': {
      if (block.event.role === 'user') return <UserMessage message={block.event} now={now} />;
      const final = (block.final && terminal) || turn.blocks.at(-1) === block;
      if (!final) return <AnswerView text={block.event.text} createdAt={block.event.createdAt} />;
      const result = turn.result;
      const texts = turn.blocks.flatMap((candidate) => (candidate.kind === 'message' ? [candidate.event.text] : []));
      const delivered = turn.result || turn.failure ? deliveredFiles(turn.state.tools) : [];
      return (
        <AnswerView
          text={block.event.text}
          createdAt={block.event.createdAt}
          final
          completed={!!result && resultDisplayKind(result) !== 'summary'}
          copyText={texts.join('\n\n')}
          duration={result ? formatDuration(elapsedMs(turn.startedAt, result.completedAt)) : undefined}
          credits={result ? usageLabel(turn.usage, locale) : undefined}
          finishedAt={result?.completedAt}
          deliverables={delivered.length > 0 ? <DeliverableCard files={delivered} /> : undefined}
        />
      );
    }
    case 'streaming':
      return <AnswerView text={block.message.text} createdAt={block.message.createdAt} streaming final />;
    case 'reasoning':
      return <ReasoningTraceView trace={block.trace} now={now} />;
    case 'tools':
      return (
        <ToolGroup
          tools={block.tools}
          contextTools={turn.state.tools}
          now={now}
          turnRunning={turn.isLatest && !turn.state.runTerminal}
          stepLabel={activePlanStepLabel(block.tools, turn.state.plan)}
        />
      );
    case 'subagent':
      return first ? <SubagentPills agents={turn.subagents} now={now} questionPending={!!turn.state.pendingUserInput} /> : null;
    case 'plan':
      return null;
    case 'memory':
      return <MemoryLine action={block.action} scope={block.scope} text={block.text} />;
    case 'user_input':
      return block.request.storyboard ? (
        <StoryboardCard
          preview={block.request.storyboard as unknown as StoryboardPreview}
          version={block.storyboardVersion}
          status={block.storyboardStatus}
          answer={block.answer}
        />
      ) : (
        <QuestionBlock request={block.request} pending={block.pending} answer={block.answer} />
      );
    case 'context':
      return <ContextCard event={block.event} />;
    case 'understanding':
      return <UnderstandingCard event={block.event} />;
    default:
      return <SkillRow event={block.event} />;
  }
}

export const TurnView = memo(function TurnView({
  turn,
  now,
  stoppedTasks,
  onFollowUp,
  onRecovery,
}: { turn: Turn; now: number; stoppedTasks: number } & TurnCallbacks) {
  const firstSubagent = turn.blocks.find((block) => block.kind === 'subagent');
  const running = turn.isLatest && !turn.state.runTerminal;
  const showStatus = (running && !turn.state.pendingUserInput) || stoppedTasks > 0;
  return (
    <div data-testid="thread-turn" data-terminal={turn.result || turn.failure ? true : undefined} className="flex flex-col gap-3 pb-6">
      {turn.notificationAgents.map((agent) => (
        <BackgroundNotice key={`${agent.id}-${agent.completedAt ?? ''}`} agent={agent} now={now} />
      ))}
      {turn.user && <UserMessage message={turn.user} now={now} />}
      {turn.blocks.map((block) => (
        <BlockView key={block.key} block={block} turn={turn} now={now} first={block === firstSubagent} />
      ))}
      {showStatus && <StatusLine turn={turn} now={now} stoppedTasks={stoppedTasks} />}
      {turn.failure && (
        <FailureCard
          failure={turn.failure}
          tools={turn.state.tools}
          hadPlan={!!turn.state.plan}
          hadSubagents={turn.subagents.length > 0}
          prompt={turn.prompt}
          onRecovery={onRecovery}
        />
      )}
      {turn.result && (
        <>
          <FrameStrip tools={turn.state.tools} />
          <ResultSummary result={turn.result} />
          <DeliverySheet result={turn.result} plan={turn.state.plan} onFollowUp={onFollowUp} />
          <FollowUpChips labels={turn.result.followUps ?? []} onFollowUp={onFollowUp} />
        </>
      )}
    </div>
  );
});
