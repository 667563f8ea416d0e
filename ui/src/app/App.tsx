// The main window's root: the sign-in gate in front of the signed-in view.
import { useEffect, useState } from 'react';
import { ComposerInput } from '../composer/ComposerInput';
import { useWorkspaceStore } from '../stores/workspace';
import { useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import { SignInGate } from '../signin/SignInGate';
import { getCurrentUser, signOut } from '../session/store';
import { Avatar } from '../avatar/Avatar';
import { ConversationThread } from '../thread/Thread';
import { ThreadErrorBoundary } from '../thread/ThreadErrorBoundary';

export function App() {
  return (
    <SignInGate>
      <SignedIn />
    </SignInGate>
  );
}

// Until the workspace stands here, the signed-in window says who is signed in
// and holds the active conversation's thread above the composer's input
// (without sending); a recovery action or follow-up fills the composer.
function SignedIn() {
  const tr = useTranslate();
  const user = getCurrentUser();
  const [failure, setFailure] = useState<string>();
  // The composer shows the draft of a loaded conversation, so it waits for the store.
  const hydrated = useWorkspaceStore((state) => state.hydrated);
  useEffect(() => {
    const workspace = useWorkspaceStore.getState();
    void workspace.hydrate().then(() => workspace.refreshRuntimeStatus());
  }, []);
  const name = user?.displayName ?? user?.email ?? user?.id ?? '';
  return (
    <main
      data-testid="signed-in"
      data-corvi-drag-region
      className="flex h-full flex-col items-center justify-center gap-4 overflow-hidden py-4 rounded-[14px] border border-outline-variant/60 bg-background"
    >
      <Avatar corviAvatar="corvi" size={48} enter />
      <p className="text-headline-sm text-on-surface">{tr('auth.signedInAs', { name })}</p>
      <button
        type="button"
        className="corvi-press flex items-center gap-2 rounded-lg border border-outline-variant px-3 py-1.5 text-label-md text-on-surface hover:bg-surface-container-high"
        onClick={() => signOut().catch((error: unknown) => setFailure(error instanceof Error ? error.message : String(error)))}
      >
        <Icon name="logout" />
        {tr('auth.signOut')}
      </button>
      {failure && (
        <p role="alert" className="text-body-sm text-error">
          {failure}
        </p>
      )}
      {hydrated && <ActiveThread />}
      {hydrated && (
        <div className="flex w-full justify-center px-6" data-corvi-no-drag>
          <ComposerInput />
        </div>
      )}
    </main>
  );
}

function ActiveThread() {
  const state = useWorkspaceStore((workspace) => workspace.state);
  const id = useWorkspaceStore((workspace) => workspace.activeSessionId);
  const running = useWorkspaceStore((workspace) => workspace.isRunning);
  const backgroundAgents = useWorkspaceStore(
    (workspace) => workspace.sessions.find((conversation) => conversation.id === workspace.activeSessionId)?.backgroundAgents,
  );
  const fill = (text: string) => useWorkspaceStore.getState().setDraft(text);
  return (
    <div className="min-h-0 w-full flex-1 [--corvi-composer-dock-clearance:0px]" data-corvi-no-drag>
      <ThreadErrorBoundary key={id}>
        <ConversationThread
          state={state}
          conversationId={id}
          running={running}
          backgroundAgents={backgroundAgents}
          onFollowUp={fill}
          onRecovery={(_action, prompt) => fill(prompt)}
        />
      </ThreadErrorBoundary>
    </div>
  );
}
