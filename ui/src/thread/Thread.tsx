// The conversation thread in the workspace's scroll area: turns drawn by a
// virtualiser (one measured item per turn), the spacer the composer dock
// covers, scroll-follow with "New messages ↓", and `revealSubagent`.
import { useVirtualizer } from '@tanstack/react-virtual';
import { forwardRef, useCallback, useEffect, useImperativeHandle, useLayoutEffect, useMemo, useRef, useState } from 'react';
import type { PlanUpdatedEvent, SubagentRecord, ThreadState, ThreadToolRecord } from '../conversation/model';
import { useTranslate } from '../foundation/locale';
import { ScrollFollow } from './scrollFollow';
import { OpenSubagentRecord } from './subagents/SubagentPills';
import { findRecordAgent, SubagentRecordDialog } from './subagents/SubagentRecordDialog';
import { TurnHeights } from './turnHeights';
import { type Turn, cutTurns } from './turns';
import type { FollowUpCallback, RecoveryCallback } from './OutcomeViews';
import { type TurnCallbacks, TurnView } from './TurnView';
import { useThreadClock } from './useClock';

export interface ThreadHandle {
  revealSubagent(agent: SubagentRecord): Promise<boolean>;
  // Called when a background task is chosen in the top bar.
  stopFollowing(): void;
}

export interface LatestPlan {
  plan: PlanUpdatedEvent;
  tools: ThreadToolRecord[];
}

export function latestPlan(turns: readonly Turn[]): LatestPlan | undefined {
  const state = turns.at(-1)?.state;
  return state?.plan ? { plan: state.plan, tools: state.tools } : undefined;
}

export interface ThreadProps extends TurnCallbacks {
  state: ThreadState;
  conversationId: string;
  running: boolean;
  backgroundAgents?: SubagentRecord[];
  now?: number;
  onLatestPlan?: (plan: LatestPlan | undefined) => void;
}

const HIGHLIGHT_MS = 1000;

// The area reaches under the composer by the dock's height (the clearance
// less its 48 px margin) and is clipped there, so the newest message ends at
// the composer's edge rather than above a blank strip; a short area keeps
// 160 px unclipped.
const CLEARANCE = 'var(--corvi-composer-dock-clearance, 560px)';
const UNDER_DOCK = `max(0px, min(${CLEARANCE}, 60vh) - 48px)`;
const UNDER_COMPOSER = {
  height: `calc(100% + ${UNDER_DOCK})`,
  marginBottom: `calc(-1 * ${UNDER_DOCK})`,
  clipPath: `inset(0 0 max(0px, min(min(${CLEARANCE}, 60vh) - 48px, 100% - 160px)) 0)`,
};
const nextFrame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

function stoppedTaskCount(turn: Turn, backgroundAgents: readonly SubagentRecord[]): number {
  if (!turn.isLatest || turn.failure?.kind !== 'cancelled') return 0;
  const agents = backgroundAgents.length > 0 ? backgroundAgents : turn.subagents;
  return agents.filter((agent) => agent.status === 'running').length;
}

const NO_AGENTS: SubagentRecord[] = [];

// The host's callbacks are made anew by each of its renders, which a live
// event causes; the turns get ones that stay the same and call the latest, so
// a finished turn is not drawn again for each event of the running one.
function useSteadyCallbacks({ onFollowUp, onRecovery }: TurnCallbacks): TurnCallbacks {
  const latest = useRef({ onFollowUp, onRecovery });
  latest.current = { onFollowUp, onRecovery };
  const followUp = useCallback<FollowUpCallback>((text) => latest.current.onFollowUp?.(text), []);
  const recovery = useCallback<RecoveryCallback>((action, prompt) => latest.current.onRecovery?.(action, prompt), []);
  return { onFollowUp: onFollowUp && followUp, onRecovery: onRecovery && recovery };
}

export const ConversationThread = forwardRef<ThreadHandle, ThreadProps>(function ConversationThread(
  { state, conversationId, running, backgroundAgents = NO_AGENTS, now: fixedNow, onLatestPlan, ...callbacks },
  handle,
) {
  const { onFollowUp, onRecovery } = useSteadyCallbacks(callbacks);
  const tr = useTranslate();
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const turns = useMemo(() => cutTurns(state, backgroundAgents), [state, backgroundAgents]);
  const latest = turns.at(-1);
  const active = (!!latest && latest.isLatest && !latest.state.runTerminal) || backgroundAgents.some((agent) => agent.status === 'running');
  const now = useThreadClock(active, fixedNow);
  const [buttonShown, setButtonShown] = useState(false);
  const follow = useMemo(() => new ScrollFollow(() => scroller.current, setButtonShown), []);
  useEffect(() => () => follow.dispose(), [follow]);

  const heights = useMemo(() => new TurnHeights(), []);
  const keyAt = (index: number) => turns[index]?.key ?? String(index);
  const virtualizer = useVirtualizer({
    count: turns.length,
    getScrollElement: () => scroller.current,
    estimateSize: (index) => heights.estimate(keyAt(index)),
    measureElement: (element) => heights.measure(keyAt(Number(element.getAttribute('data-index'))), element.getBoundingClientRect().height),
    overscan: 2,
    getItemKey: keyAt,
  });

  // The collaborator whose record is open; `open` turns false while the dialog leaves.
  const [record, setRecord] = useState<{ id: string; open: boolean }>();
  const openRecord = useCallback((id: string) => setRecord({ id, open: true }), []);
  const closeRecord = useCallback(() => setRecord((current) => current && { ...current, open: false }), []);
  const recordExited = useCallback(() => setRecord(undefined), []);
  useEffect(() => setRecord(undefined), [conversationId]);
  const recordAgent = record ? findRecordAgent(record.id, backgroundAgents, state.subagents, turns) : undefined;

  const plan = latestPlan(turns);
  useEffect(() => onLatestPlan?.(plan), [plan?.plan, plan?.tools]);

  // A conversation opens at its bottom.
  useLayoutEffect(() => {
    follow.reset();
    if (turns.length > 0) virtualizer.scrollToIndex(turns.length - 1, { align: 'end' });
  }, [conversationId]);
  const streamingLength = state.streamingAssistantMessage?.text.length ?? 0;
  useEffect(() => follow.decide(), [follow, conversationId, running, state.events.length, streamingLength, state.taskFailure, state.taskResult]);
  useEffect(() => {
    const element = content.current;
    if (!element || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => follow.decide());
    observer.observe(element);
    return () => observer.disconnect();
  }, [follow]);

  const highlight = useRef<{ element: HTMLElement; timer: ReturnType<typeof setTimeout> }>(undefined);
  const clearHighlight = useCallback(() => {
    if (!highlight.current) return;
    clearTimeout(highlight.current.timer);
    highlight.current.element.removeAttribute('data-background-highlight');
    highlight.current = undefined;
  }, []);
  useEffect(() => clearHighlight, [clearHighlight]);

  useImperativeHandle(
    handle,
    () => ({
      stopFollowing: () => follow.stop(),
      async revealSubagent(agent) {
        const index = turns.findLastIndex(
          (turn) => turn.subagents.some((candidate) => candidate.id === agent.id) || turn.notificationAgents.some((candidate) => candidate.id === agent.id),
        );
        if (index >= 0) {
          virtualizer.scrollToIndex(index, { align: 'center' });
          await nextFrame();
          await nextFrame();
        }
        const root = scroller.current;
        if (!root) return false;
        const find = (attribute: string) => [...root.querySelectorAll<HTMLElement>(`[${attribute}]`)].findLast((element) => element.getAttribute(attribute) === agent.id);
        const element =
          agent.status === 'running'
            ? find('data-subagent-origin')
            : (find('data-subagent-notification') ?? (agent.status === 'stopped' ? find('data-subagent-origin') : undefined));
        if (!element) return false;
        if (agent.status === 'running') {
          if (element instanceof HTMLDetailsElement) element.open = true;
          else if (element.getAttribute('aria-expanded') === 'false') element.click();
        }
        clearHighlight();
        element.setAttribute('data-background-highlight', 'true');
        highlight.current = { element, timer: setTimeout(clearHighlight, HIGHLIGHT_MS) };
        element.tabIndex = -1;
        element.focus({ preventScroll: true });
        element.scrollIntoView({ block: 'center', behavior: 'instant' });
        return true;
      },
    }),
    [turns, virtualizer, follow, clearHighlight],
  );

  const items = virtualizer.getVirtualItems();
  const view = (
    <div className="relative min-h-0 shrink-0" style={UNDER_COMPOSER}>
      <div
        ref={scroller}
        data-testid="workspace-scroll"
        onScroll={() => follow.scrolled()}
        onWheel={() => follow.stop()}
        onTouchMove={() => follow.stop()}
        className="h-full overflow-y-auto"
        style={{ scrollPaddingBottom: 'var(--corvi-composer-dock-clearance, 560px)' }}
      >
        <div ref={content} data-testid="conversation-thread" className="relative mx-auto w-full max-w-[800px] px-6" style={{ height: virtualizer.getTotalSize() }}>
          {items.map((item) => {
            const turn = turns[item.index]!;
            return (
              <div key={item.key} ref={virtualizer.measureElement} data-index={item.index} className="absolute inset-x-6 top-0" style={{ transform: `translateY(${item.start}px)` }}>
                <TurnView
                  turn={turn}
                  // While nothing runs an earlier turn changes only with the minute.
                  now={turn.isLatest || active ? now : Math.floor(now / 60_000) * 60_000}
                  stoppedTasks={stoppedTaskCount(turn, backgroundAgents)}
                  onFollowUp={onFollowUp}
                  onRecovery={onRecovery}
                />
              </div>
            );
          })}
        </div>
        <div data-testid="composer-scroll-clearance" aria-hidden="true" style={{ height: 'var(--corvi-composer-dock-clearance, 560px)' }} />
      </div>
      {buttonShown && turns.length > 0 && (
        <button
          type="button"
          onClick={() => follow.jump()}
          className="corvi-enter absolute left-1/2 -translate-x-1/2 rounded-full bg-inverse-surface px-3 py-1 text-label-md text-inverse-on-surface shadow-overlay"
          style={{ bottom: 'calc(var(--corvi-composer-dock-clearance, 560px) + 8px)' }}
        >
          {tr('thread.newMessages')}
        </button>
      )}
    </div>
  );
  return (
    <OpenSubagentRecord.Provider value={openRecord}>
      {view}
      {record && recordAgent && (
        <SubagentRecordDialog
          agent={recordAgent}
          now={now}
          open={record.open}
          onClose={closeRecord}
          onExited={recordExited}
        />
      )}
    </OpenSubagentRecord.Provider>
  );
});
