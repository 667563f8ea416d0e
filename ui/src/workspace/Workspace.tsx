// The signed-in main window: the sidebar, and the main column with the top
// bar, the notices, the thread (or the start card of an empty conversation)
// and the composer. Chosen follow-ups and recovery actions become drafts,
// runs or settings pages here.
import { type ReactNode, type RefObject, useCallback, useEffect, useRef, useState } from 'react';
import { useOverlayStore } from '../app/overlays';
import { billingClient } from '../billing/client';
import { Composer } from '../composer/Composer';
import type { DockedPlanInput } from '../composer/DockedPlan';
import type { SubagentRecord } from '../conversation/model';
import { planStepRows } from '../conversation/toolRows';
import { useTranslate } from '../foundation/locale';
import { useWorkspaceStore } from '../stores/workspace';
import { isReadOnly } from '../stores/workspaceState';
import { ConversationThread, type LatestPlan, type ThreadHandle } from '../thread/Thread';
import { ThreadErrorBoundary } from '../thread/ThreadErrorBoundary';
import { PlanCard, planStatus } from '../thread/ToolViews';
import {
  useAccountWorkspace,
  useLayoutDiagnostics,
  useQuickNotices,
  useQuickShortcut,
  useSidebarAccount,
  useSignedInUserId,
  useWheelRouting,
  useWorkspacePolls,
} from './effects';
import { ModelUnavailableNotice, Notices, PanelUpdateNotice } from './Notices';
import { usePerfMeasurements, useRenderTiming } from './perfMeasurements';
import { continueFromCurrentPrompt, followUpRoute, recoveryRoute, type Route, type SettingsTab } from './routing';
import { Sidebar } from './Sidebar';
import { readBalance, shownTitle } from './sidebarModel';
import { StartCard } from './StartCard';
import { TopBar } from './TopBar';
import type { UpdateStatus } from './UpdateButton';

export const CREDITS_REFRESH_MS = 300_000;
export const CREDITS_UPDATED = 'corvi-credits-updated';

// What the window's root hands the workspace: the dialogs it hosts (built
// elsewhere) and the update controller's status and actions.
export interface WorkspaceProps {
  settingsDialog?: (tab: SettingsTab, openFeedback: () => void) => ReactNode;
  feedbackDialog?: (open: boolean, close: () => void) => ReactNode;
  update?: { status: UpdateStatus; install: () => void; restart: () => void };
}

const IDLE_UPDATE = { status: { status: 'idle' } as UpdateStatus, install: () => {}, restart: () => {} };

function dockedPlan(latest: LatestPlan | undefined): DockedPlanInput | undefined {
  if (!latest) return undefined;
  const { plan, tools } = latest;
  return {
    planId: plan.planId ?? 'plan',
    complete: planStatus(planStepRows(plan.steps, tools)) === 'completed',
    card: (onFaded) => <PlanCard plan={plan} tools={tools} variant="docked" now={Date.now()} onFaded={onFaded} />,
  };
}

function useBalance(signedIn: boolean): { value?: number; threshold: number } | undefined {
  const [balance, setBalance] = useState<{ value?: number; threshold: number }>();
  useEffect(() => {
    if (!signedIn) return;
    let current = true;
    const read = () => {
      billingClient.getCredits({ limit: 1 }).then(
        (answer) => {
          if (!current) return;
          const { balance: value, threshold } = readBalance(answer);
          if (value !== undefined) setBalance({ value, threshold });
        },
        () => {},
      );
    };
    read();
    const timer = setInterval(read, CREDITS_REFRESH_MS);
    window.addEventListener(CREDITS_UPDATED, read);
    return () => {
      current = false;
      clearInterval(timer);
      window.removeEventListener(CREDITS_UPDATED, read);
    };
  }, [signedIn]);
  return balance;
}

export function Workspace({ settingsDialog, feedbackDialog, update = IDLE_UPDATE }: WorkspaceProps) {
  const tr = useTranslate();
  const userId = useSignedInUserId();
  const signedIn = userId !== undefined;
  // Drawn only from the signed-in account's own store.
  const hydrated = useWorkspaceStore(
    (state) => state.hydrated && (state.hydratedAccountId === undefined || state.hydratedAccountId === userId),
  );
  const settingsOpen = useWorkspaceStore((state) => state.isSettingsOpen);
  const activeId = useWorkspaceStore((state) => state.activeSessionId);
  const active = useWorkspaceStore((state) => state.sessions.find((item) => item.id === state.activeSessionId));
  const empty = useWorkspaceStore((state) => state.state.events.length === 0);
  const replyStopped = useWorkspaceStore((state) => state.state.taskFailure?.kind === 'cancelled');
  const [settingsTab, setSettingsTab] = useState<SettingsTab>('general');
  const [feedbackOpen, setFeedbackOpen] = useState(false);
  const [latest, setLatest] = useState<LatestPlan>();
  const thread = useRef<ThreadHandle>(null);

  useAccountWorkspace(userId);
  useQuickShortcut(hydrated && signedIn);
  useWorkspacePolls(hydrated, signedIn);
  useQuickNotices(signedIn);
  const account = useSidebarAccount(settingsOpen);
  const balance = useBalance(signedIn);
  useWheelRouting(() => thread.current?.stopFollowing());
  useLayoutDiagnostics();
  usePerfMeasurements(useWorkspaceStore((state) => state.settings.developerMode), hydrated);
  useRenderTiming('workspace');

  const openSettings = useCallback((tab: SettingsTab) => {
    setSettingsTab(tab);
    useWorkspaceStore.getState().setSettingsOpen(true);
  }, []);
  // A Skill asked for elsewhere (a card's Skill link) opens on the Skills page.
  const skillToOpen = useOverlayStore((state) => state.skillToOpen);
  useEffect(() => {
    if (skillToOpen) openSettings('skills');
  }, [skillToOpen, openSettings]);

  const apply = (route: Route) => {
    const store = useWorkspaceStore.getState();
    switch (route.kind) {
      case 'settings':
        openSettings(route.tab);
        if (route.refreshStatus) void store.refreshRuntimeStatus().catch(() => {});
        return;
      case 'draft':
        return store.setDraft(route.text);
      case 'run':
        return void store.runTask(route.text, route.options).catch(() => {});
      case 'refreshStatus':
        return void store.refreshRuntimeStatus().catch(() => {});
      case 'pickAttachment':
        // The composer's own file picker.
        return document.querySelector<HTMLInputElement>('[data-corvi-composer-dock="true"] input[type="file"]')?.click();
    }
  };
  const onRecovery = (action: string, prompt: string) => {
    const store = useWorkspaceStore.getState();
    const current = store.sessions.find((item) => item.id === store.activeSessionId);
    apply(recoveryRoute(action, prompt, () => continueFromCurrentPrompt(store.state, prompt, current?.backgroundAgents)));
  };
  const onBackgroundTask = async (agent: SubagentRecord) => {
    thread.current?.stopFollowing();
    const revealed = (await thread.current?.revealSubagent(agent)) ?? false;
    if (revealed && agent.status !== 'running') useWorkspaceStore.getState().markSeen(useWorkspaceStore.getState().activeSessionId, agent.id);
  };

  const held = Boolean(activeId) && isReadOnly(activeId);
  return (
    <main data-testid="signed-in" className="flex h-full overflow-hidden rounded-[14px] border border-outline-variant/60 bg-background">
      <Sidebar
        accountName={account.name}
        avatarUrl={account.avatarUrl}
        balance={balance}
        update={update.status}
        onInstallUpdate={update.install}
        onRestartUpdate={update.restart}
        onFeedback={() => setFeedbackOpen(true)}
        onAccount={() => openSettings('user')}
      />
      <div data-testid="workspace-main" className="relative flex min-w-0 flex-1 flex-col">
        <PanelUpdateNotice />
        <TopBar
          conversationId={activeId}
          title={shownTitle(active?.title)}
          backgroundAgents={active?.backgroundAgents}
          replyStopped={replyStopped}
          onOpenSettings={openSettings}
          onBackgroundTask={(agent) => void onBackgroundTask(agent)}
        />
        <Notices active={active} />
        {hydrated && (
          <div className="flex min-h-0 w-full flex-1 flex-col" data-corvi-no-drag>
            <ThreadErrorBoundary key={activeId}>
              {empty ? (
                <div data-testid="workspace-scroll" className="flex min-h-0 flex-1 items-center justify-center overflow-y-auto px-6 py-6">
                  <StartCard conversationId={activeId} avatar={active?.corviAvatar || 'corvi'} />
                </div>
              ) : (
                <ActiveThread
                  handle={thread}
                  backgroundAgents={active?.backgroundAgents}
                  onFollowUp={(text) => apply(followUpRoute(text))}
                  onRecovery={onRecovery}
                  onLatestPlan={setLatest}
                />
              )}
            </ThreadErrorBoundary>
          </div>
        )}
        {hydrated && (
          <div className="flex w-full flex-col items-center px-6 pb-4" data-corvi-no-drag>
            <ModelUnavailableNotice active={active} />
            <Composer
              autoFocusOnMount={empty}
              focusKey={activeId}
              onManageSkills={() => openSettings('skills')}
              readOnly={held}
              plan={dockedPlan(latest)}
              placeholder={tr(empty ? 'workspace.placeholder.new' : 'workspace.placeholder.continue')}
            />
          </div>
        )}
      </div>
      {settingsDialog?.(settingsTab, () => setFeedbackOpen(true))}
      {feedbackDialog?.(feedbackOpen, () => setFeedbackOpen(false))}
    </main>
  );
}

function ActiveThread({
  handle,
  backgroundAgents,
  onFollowUp,
  onRecovery,
  onLatestPlan,
}: {
  handle: RefObject<ThreadHandle | null>;
  backgroundAgents?: SubagentRecord[];
  onFollowUp: (text: string) => void;
  onRecovery: (action: string, prompt: string) => void;
  onLatestPlan: (plan: LatestPlan | undefined) => void;
}) {
  const state = useWorkspaceStore((workspace) => workspace.state);
  const id = useWorkspaceStore((workspace) => workspace.activeSessionId);
  const running = useWorkspaceStore((workspace) => workspace.isRunning);
  return (
    <ConversationThread
      ref={handle}
      state={state}
      conversationId={id}
      running={running}
      backgroundAgents={backgroundAgents}
      onFollowUp={onFollowUp}
      onRecovery={onRecovery}
      onLatestPlan={onLatestPlan}
    />
  );
}
