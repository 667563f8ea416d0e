// The main window's root: the sign-in gate in front of the signed-in view,
// which shows the active conversation's thread above the composer card, with
// the thread's latest plan docked on the card.
import { useEffect, useState } from 'react';
import { Composer } from '../composer/Composer';
import type { DockedPlanInput } from '../composer/DockedPlan';
import { planStepRows } from '../conversation/toolRows';
import { useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import { getCurrentUser, signOut } from '../session/store';
import { SignInGate } from '../signin/SignInGate';
import { useWorkspaceStore } from '../stores/workspace';
import { ConversationThread, type LatestPlan } from '../thread/Thread';
import { ThreadErrorBoundary } from '../thread/ThreadErrorBoundary';
import { PlanCard, planStatus } from '../thread/ToolViews';
import { startLiveSession } from './liveSession';

export function App() {
  useEffect(() => startLiveSession(), []);
  return (
    <SignInGate>
      <SignedIn />
    </SignInGate>
  );
}

// The thread's latest plan as the composer docks it: the plan card's docked variant.
function dockedPlan(latest: LatestPlan | undefined): DockedPlanInput | undefined {
  if (!latest) return undefined;
  const { plan, tools } = latest;
  return {
    planId: plan.planId ?? 'plan',
    complete: planStatus(planStepRows(plan.steps, tools)) === 'completed',
    card: (onFaded) => <PlanCard plan={plan} tools={tools} variant="docked" now={Date.now()} onFaded={onFaded} />,
  };
}

function SignedIn() {
  const tr = useTranslate();
  const [failure, setFailure] = useState<string>();
  const [latest, setLatest] = useState<LatestPlan>();
  // The composer shows the draft of a loaded conversation, so it waits for the store.
  const hydrated = useWorkspaceStore((state) => state.hydrated);
  const sessions = useWorkspaceStore((state) => state.sessions);
  const activeId = useWorkspaceStore((state) => state.activeSessionId);
  const empty = useWorkspaceStore((state) => state.state.events.length === 0);
  const user = getCurrentUser();
  const name = user?.displayName ?? user?.email ?? user?.id ?? '';
  return (
    <main data-testid="signed-in" className="flex h-full flex-col overflow-hidden rounded-[14px] border border-outline-variant/60 bg-background">
      <header data-corvi-drag-region className="flex items-center gap-2 border-b border-outline-variant/60 px-4 py-2">
        <label className="flex min-w-0 items-center gap-2 text-label-md text-on-surface-variant" data-corvi-no-drag>
          <span>{tr('workspace.conversations')}</span>
          <select
            data-testid="conversation-select"
            value={activeId}
            disabled={!hydrated}
            className="min-w-0 max-w-80 rounded-md border border-outline-variant bg-surface-container-lowest px-2 py-1 text-body-md text-on-surface"
            onChange={(event) => void useWorkspaceStore.getState().selectSession(event.target.value)}
          >
            {sessions.map((conversation) => (
              <option key={conversation.id} value={conversation.id}>
                {conversation.title}
              </option>
            ))}
          </select>
        </label>
        <button
          type="button"
          data-testid="new-conversation"
          data-corvi-no-drag
          disabled={!hydrated}
          className="corvi-press flex items-center gap-1 rounded-md px-2 py-1 text-label-md text-on-surface hover:bg-surface-container-high disabled:opacity-40"
          onClick={() => useWorkspaceStore.getState().createSession()}
        >
          <Icon name="add" />
          {tr('workspace.newConversation')}
        </button>
        <span className="ml-auto truncate text-body-sm text-on-surface-variant">{tr('auth.signedInAs', { name })}</span>
        <button
          type="button"
          data-testid="sign-out"
          data-corvi-no-drag
          className="corvi-press flex items-center gap-2 rounded-md px-2 py-1 text-label-md text-on-surface hover:bg-surface-container-high"
          onClick={() => signOut().catch((error: unknown) => setFailure(error instanceof Error ? error.message : String(error)))}
        >
          <Icon name="logout" />
          {tr('auth.signOut')}
        </button>
      </header>
      {failure && (
        <p role="alert" className="px-4 pt-2 text-body-sm text-error">
          {failure}
        </p>
      )}
      {hydrated && <ActiveThread onLatestPlan={setLatest} />}
      {hydrated && (
        <div className="flex w-full justify-center px-6 pb-4" data-corvi-no-drag>
          <Composer
            autoFocusOnMount
            plan={dockedPlan(latest)}
            placeholder={tr(empty ? 'workspace.placeholder.new' : 'workspace.placeholder.continue')}
          />
        </div>
      )}
    </main>
  );
}

function ActiveThread({ onLatestPlan }: { onLatestPlan: (plan: LatestPlan | undefined) => void }) {
  const state = useWorkspaceStore((workspace) => workspace.state);
  const id = useWorkspaceStore((workspace) => workspace.activeSessionId);
  const running = useWorkspaceStore((workspace) => workspace.isRunning);
  const backgroundAgents = useWorkspaceStore(
    (workspace) => workspace.sessions.find((conversation) => conversation.id === workspace.activeSessionId)?.backgroundAgents,
  );
  const fill = (text: string) => useWorkspaceStore.getState().setDraft(text);
  return (
    <div className="min-h-0 w-full flex-1" data-corvi-no-drag>
      <ThreadErrorBoundary key={id}>
        <ConversationThread
          state={state}
          conversationId={id}
          running={running}
          backgroundAgents={backgroundAgents}
          onFollowUp={fill}
          onRecovery={(_action, prompt) => fill(prompt)}
          onLatestPlan={onLatestPlan}
        />
      </ThreadErrorBoundary>
    </div>
  );
}
