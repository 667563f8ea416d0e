// The quick window: one request typed in, run as a new conversation of the
// signed-in account, its result shown while the user carries on elsewhere;
// "Back to Corvi" hands the conversation to the main window.
import { useEffect, useRef, useState } from 'react';
import { AttachmentStrip } from '../composer/AttachmentStrip';
import { ComposerEditor, type ComposerEditorHandle } from '../composer/ComposerEditor';
import { SKILL_MENU_MAX_AGE_MS, timeReferencePending } from '../composer/composerRules';
import { ReferencePanel } from '../composer/ReferencePanel';
import { callFrameworkCommand } from '../foundation/commands';
import { modelDisplayName } from '../foundation/connection';
import { useTranslate } from '../foundation/locale';
import { showMainWindow } from '../foundation/native';
import { onWindowFocusChanged } from '../foundation/window';
import { Icon } from '../primitives/Icon';
import { Tooltip } from '../primitives/Tooltip';
import { useAuth } from '../session/store';
import { attachmentsEnabled } from '../stores/composer/attachmentLimits';
import type { AeReference, SkillToken } from '../stores/composerDraft';
import { useWorkspaceStore } from '../stores/workspace';
import { handoffQuickCorviSession, startQuickCorviTask } from './handoff';
import { resultText } from './quickModel';

export const EDITOR_FOCUS_DELAY_MS = 80;

// `choosing` is true from the press on "Add file" until the window has the
// focus again: the file chooser takes the focus, and the window stays for it.
function useQuickSession(signedIn: boolean, userId: string | undefined, choosing: { current: boolean }): void {
  useEffect(() => {
    if (!signedIn) return;
    void useWorkspaceStore.getState().hydrate({ readOnlyRunning: true }).catch(() => {});
  }, [signedIn, userId]);
  useEffect(() => {
    if (!signedIn) return;
    const refresh = () => void useWorkspaceStore.getState().refreshRuntimeStatus().catch(() => {});
    if (document.visibilityState === 'visible' && document.hasFocus()) refresh();
    let stopped = false;
    let unlisten: (() => void) | undefined;
    onWindowFocusChanged((focused) => focused && refresh()).then(
      (stop) => (stopped ? stop() : (unlisten = stop)),
      () => {},
    );
    return () => {
      stopped = true;
      unlisten?.();
    };
  }, [signedIn]);
  // The window hides when it loses focus; the page and its state stay.
  useEffect(() => {
    let stopped = false;
    let unlisten: (() => void) | undefined;
    onWindowFocusChanged((focused) => {
      if (focused) choosing.current = false;
      else if (!choosing.current) callFrameworkCommand('window:hide').catch(() => {});
    }).then(
      (stop) => (stopped ? stop() : (unlisten = stop)),
      () => {},
    );
    return () => {
      stopped = true;
      unlisten?.();
    };
  }, [choosing]);
}

export function QuickView() {
  const tr = useTranslate();
  const auth = useAuth();
  const signedIn = auth.status === 'signedIn' && Boolean(auth.session.accessToken);
  const userId = auth.status === 'signedIn' ? auth.user?.id : undefined;
  const [taskId, setTaskId] = useState<string>();
  const [chosenModel, setChosenModel] = useState<string>();
  const [attachmentError, setAttachmentError] = useState<string>();
  const editor = useRef<ComposerEditorHandle>(null);
  const files = useRef<HTMLInputElement>(null);
  const choosing = useRef(false);
  const draft = useWorkspaceStore((state) => state.draft);
  const references = useWorkspaceStore((state) => state.selectedReferences);
  const skills = useWorkspaceStore((state) => state.selectedSkills);
  const skillOptions = useWorkspaceStore((state) => state.composerSkills);
  const timeComp = useWorkspaceStore((state) => state.referenceTimeComp);
  const enabled = useWorkspaceStore((state) => attachmentsEnabled(state.remoteAppConfig));
  const attachments = useWorkspaceStore((state) => state.attachments);
  const running = useWorkspaceStore((state) => state.isRunning);
  const activeId = useWorkspaceStore((state) => state.activeSessionId);
  const thread = useWorkspaceStore((state) => state.state);
  const available = useWorkspaceStore((state) => state.availableModels);
  const defaultModel = useWorkspaceStore((state) => state.defaultModelId);
  const entries = useWorkspaceStore((state) => state.modelCatalogEntries);
  const task = useWorkspaceStore((state) => state.sessions.find((item) => item.id === taskId));
  const hydrated = useWorkspaceStore((state) => state.hydrated);
  // Typed before the account's conversations were loaded, which resets the draft.
  const early = useRef<{ text: string; references: AeReference[]; skills: SkillToken[] }>(undefined);
  const panelOpen = useWorkspaceStore((state) => state.isReferencePanelOpen);
  const connected = useWorkspaceStore((state) => state.runtimeStatus.aeConnection === 'connected');
  // Opened by its button the panel takes the focus; opened by typing "@" the editor keeps it.
  const [panelFocus, setPanelFocus] = useState(false);
  useQuickSession(signedIn, userId, choosing);

  const options = available.length > 0 ? available : [defaultModel || 'corvi-lite'];
  const active = Boolean(taskId) && taskId === activeId;
  const working = active && running;
  const model = taskId ? (task?.modelId ?? defaultModel) : chosenModel && options.includes(chosenModel) ? chosenModel : defaultModel;
  const pending = timeReferencePending(draft, [...references, ...skills].map((token) => token.displayText));

  useEffect(() => {
    if (!signedIn || taskId || panelOpen) return;
    const timer = setTimeout(() => editor.current?.focus(), EDITOR_FOCUS_DELAY_MS);
    return () => clearTimeout(timer);
  }, [signedIn, taskId, panelOpen]);

  useEffect(() => {
    if (!hydrated || early.current === undefined) return;
    const store = useWorkspaceStore.getState();
    store.setComposerTokens(early.current.references, early.current.skills);
    store.setDraft(early.current.text);
    early.current = undefined;
  }, [hydrated]);

  const back = () => {
    if (taskId) {
      void useWorkspaceStore.getState().selectSession(taskId);
      void handoffQuickCorviSession(taskId).catch(() => {});
    }
    showMainWindow().catch((error: unknown) => console.warn('Failed to show the main window', error));
  };
  const submit = () => {
    if (!signedIn) return back();
    if (pending) return;
    const id = startQuickCorviTask(draft, model);
    if (id) {
      setTaskId(id);
      useWorkspaceStore.getState().setReferencePanelOpen(false);
    }
  };
  const newRequest = () => {
    setTaskId(undefined);
    const store = useWorkspaceStore.getState();
    store.setComposerTokens([], []);
    store.setDraft('');
    for (const attachment of store.attachments) void store.removeAttachment(attachment.id).catch(() => {});
  };
  const setPanel = (open: boolean, focus = false) => {
    setPanelFocus(focus);
    useWorkspaceStore.getState().setReferencePanelOpen(open);
  };
  const typed = (text: string, nextReferences: AeReference[], nextSkills: SkillToken[]) => {
    const store = useWorkspaceStore.getState();
    if (!store.hydrated) early.current = { text, references: nextReferences, skills: nextSkills };
    store.setComposerTokens(nextReferences, nextSkills);
    store.setDraft(text);
  };
  const chooseModel = (value: string) => {
    if (taskId) useWorkspaceStore.getState().setSessionModel(value);
    else setChosenModel(value);
  };

  if (!signedIn)
    return (
      <div data-testid="quick-corvi" data-corvi-drag-region className="flex h-full min-h-[320px] rounded-[14px] border border-outline-variant/60 bg-background p-3">
        <Tooltip content={tr('quickCorvi.openToSignIn')}>
          <button
            type="button"
            data-testid="quick-sign-in"
            onClick={back}
            className="flex flex-1 flex-col items-center justify-center gap-2 rounded-xl text-center hover:bg-surface-container"
          >
            <Icon name="account_circle" className="!text-[36px] text-primary" />
            <span className="text-title-md text-on-surface">{tr('quickCorvi.signInRequired')}</span>
            <span className="max-w-96 text-body-md text-on-surface-variant">{tr('quickCorvi.signInBody')}</span>
          </button>
        </Tooltip>
      </div>
    );

  const result = resultText(thread);
  return (
    <div data-testid="quick-corvi" data-corvi-drag-region className="flex h-full min-h-[320px] flex-col rounded-[14px] border border-outline-variant/60 bg-background">
      {taskId ? (
        <section data-testid="quick-result" data-corvi-drag-region className="flex min-h-0 flex-1 flex-col gap-2 overflow-y-auto p-4">
          <header className="flex items-center gap-2 text-label-md">
            {!working && <Icon name="check_circle" className="text-success" />}
            <span className={working ? 'corvi-shimmer-text' : 'text-on-surface'}>{tr(working ? 'quickCorvi.working' : 'quickCorvi.result')}</span>
          </header>
          {(active && result) || working ? (
            <p data-testid="quick-result-text" className="whitespace-pre-wrap text-body-md text-on-surface">
              {(active && result) || tr('quickCorvi.runningFallback')}
            </p>
          ) : (
            // The invitation to return is a button doing what "Back to Corvi" does.
            <button type="button" data-testid="quick-result-text" data-corvi-no-drag onClick={back} className="text-left text-body-md text-on-surface hover:underline">
              {tr('quickCorvi.doneFallback')}
            </button>
          )}
          {active && task?.modelUnavailable && (
            <p role="status" className="flex items-center gap-2 text-body-sm text-on-surface-variant">
              {tr('errors.models.switchedDefault', { model: modelDisplayName(model, [{ id: model, ...entries[model] }]) })}
              <button type="button" className="text-label-md text-primary" onClick={() => useWorkspaceStore.getState().setSessionModel(model)}>
                {tr('common.close')}
              </button>
            </p>
          )}
        </section>
      ) : (
        <div data-corvi-composer-dock="true" className="relative flex min-h-0 flex-1 flex-col gap-2 p-3">
          <AttachmentStrip className="max-h-[60px] shrink-0 overflow-y-auto" />
          {panelOpen && signedIn && (
            <div className="absolute inset-x-2 bottom-2 z-10" data-corvi-no-drag>
              <ReferencePanel
                onClose={() => setPanel(false)}
                onReturnFocus={() => editor.current?.focus()}
                autoFocus={panelFocus}
                onRefresh={() => {
                  const store = useWorkspaceStore.getState();
                  void (connected ? store.refreshReferences() : store.refreshRuntimeStatus()).catch(() => {});
                }}
              />
            </div>
          )}
          {/* The editor fills the area: a press below its lines puts the caret in it. */}
          <div
            data-corvi-no-drag
            className="min-h-0 flex-1 cursor-text text-body-lg"
            onMouseDown={(event) => {
              if (event.target !== event.currentTarget) return;
              event.preventDefault();
              editor.current?.focus();
            }}
          >
            <ComposerEditor
              ref={editor}
              testId="quick-editor"
              value={draft}
              references={references}
              skills={skills}
              skillOptions={skillOptions}
              placeholder={tr('quickCorvi.placeholder')}
              attachmentsEnabled={enabled}
              timeComp={timeComp}
              conversationKey={activeId}
              onChange={typed}
              onMention={() => setPanel(true)}
              onTimeQuery={() => setPanel(false)}
              onSlashOpen={() => void useWorkspaceStore.getState().refreshComposerSkills({ maxAgeMs: SKILL_MENU_MAX_AGE_MS })}
              onAddAttachments={(list) => useWorkspaceStore.getState().addAttachments(list)}
              onAttachmentError={setAttachmentError}
              onSubmit={submit}
            />
          </div>
          {attachmentError && <p className="text-body-sm text-error">{attachmentError}</p>}
          {attachments.length > 0 && (
            <span className="self-start rounded-full bg-surface-container px-2 py-0.5 text-label-sm text-on-surface-variant">
              {tr(attachments.length === 1 ? 'quickCorvi.fileCountOne' : 'quickCorvi.fileCountOther', { count: attachments.length })}
            </span>
          )}
        </div>
      )}
      <footer data-corvi-drag-region className="flex items-center gap-2 border-t border-outline-variant/60 px-3 py-2">
        <input
          ref={files}
          type="file"
          multiple
          hidden
          onChange={(event) => {
            const chosen = [...(event.target.files ?? [])];
            event.target.value = '';
            setAttachmentError(undefined);
            useWorkspaceStore
              .getState()
              .addAttachments(chosen)
              .catch((error: unknown) => setAttachmentError(error instanceof Error ? error.message : String(error)));
          }}
        />
        <Tooltip content={tr('quickCorvi.addAttachment')}>
          <button type="button" aria-label={tr('quickCorvi.addAttachment')} disabled={Boolean(taskId)} onClick={() => {
              choosing.current = true;
              files.current?.click();
            }} className="flex h-8 w-8 items-center justify-center rounded-md text-on-surface-variant hover:bg-surface-container-high disabled:opacity-40">
            <Icon name="add" />
          </button>
        </Tooltip>
        <Tooltip content={tr('quickCorvi.referenceAeItem')}>
          <button
            type="button"
            data-testid="quick-mention"
            aria-label={tr('quickCorvi.referenceAeItem')}
            aria-pressed={panelOpen}
            disabled={!signedIn || Boolean(taskId)}
            onClick={() => setPanel(!panelOpen, true)}
            className={`flex h-8 w-8 items-center justify-center rounded-md hover:bg-surface-container-high disabled:opacity-40 ${panelOpen ? 'bg-primary/15 text-primary' : 'text-on-surface-variant'}`}
          >
            <Icon name="alternate_email" />
          </button>
        </Tooltip>
        <Tooltip content={tr('errors.models.switchHint')}>
          <select
            aria-label={tr('quickCorvi.activeModel')}
            value={model}
            disabled={Boolean(taskId) && !active}
            onChange={(event) => chooseModel(event.target.value)}
            className="rounded-md border border-outline-variant bg-surface-container-lowest px-2 py-1 text-label-md text-on-surface"
          >
            {options.map((option) => (
              <option key={option} value={option} title={entries[option]?.description}>
                {modelDisplayName(option, [{ id: option, ...entries[option] }])}
              </option>
            ))}
          </select>
        </Tooltip>
        <span className="flex-1" />
        {taskId && !working && (
          <button type="button" data-testid="quick-new-request" onClick={newRequest} className="rounded-md px-2 py-1 text-label-md text-on-surface hover:bg-surface-container-high">
            {tr('quickCorvi.newRequest')}
          </button>
        )}
        <button type="button" data-testid="quick-back" onClick={back} className="rounded-md px-2 py-1 text-label-md text-on-surface hover:bg-surface-container-high">
          {tr('quickCorvi.backToCorvi')}
        </button>
        {!taskId && (
          <button type="button" data-testid="quick-submit" className="button-primary" disabled={!draft.trim() || running || pending} onClick={submit}>
            {tr('quickCorvi.submit')}
          </button>
        )}
      </footer>
    </div>
  );
}
