// The composer card docked at the bottom of the window, wired to the store:
// the live context bar, the queued messages, the docked plan, the Skill or
// reference panel, the property picker, the attachment strip, the editor and
// the toolbar (files, frame capture, mention, Skills, model, stop and send).
// It owns no conversation state: everything it shows is the active
// conversation's composer in the workspace store.
import { type DragEvent, useCallback, useEffect, useRef, useState } from 'react';
import { REVISE_ANSWER_PREFIX } from '../conversation/plan';
import { useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import { hasBlockedAttachment, queuedMessages, runningConversationId } from '../stores/sendQueue';
import type { AeReference } from '../stores/composerDraft';
import { useWorkspaceStore } from '../stores/workspace';
import { attachmentsEnabled } from '../stores/composer/attachmentLimits';
import { AttachmentStrip } from './AttachmentStrip';
import { ComposerEditor, type ComposerEditorHandle } from './ComposerEditor';
import { IconButton } from './IconButton';
import { LiveContextBar } from './LiveContextBar';
import { PropertyPicker } from './PropertyPicker';
import { replaceReference } from '../stores/composer/referenceActions';
import { type PanelKeyHandler, ReferencePanel } from './ReferencePanel';
import { SkillPanel } from './SkillPanel';
import { CLEARANCE_VARIABLE, composerControls, dockClearance, FOCUS_DELAY_MS, SKILL_MENU_MAX_AGE_MS, timeReferencePending } from './composerRules';
import { type DockedPlanInput, DockedPlanSlot } from './DockedPlan';
import { ModelPicker } from './ModelPicker';
import { QueueBox } from './QueueBox';

// The plan-approval card asks the composer for a revision with this in-page event (detail: the request id).
export const COMPOSER_REVISE_EVENT = 'corvi-composer-revise';

export const FILE_ACCEPT = [
  'image/*',
  '.pdf,application/pdf',
  '.txt,.md,.markdown,.json,.csv,.tsv,.srt,.ass,.vtt,.xml,.html,.htm,.yaml,.yml,.log',
  'video/mp4,video/quicktime,video/webm',
].join(',');

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

export interface ComposerProps {
  placeholder?: string;
  // The latest plan of the thread, docked above the card while no approval is pending.
  plan?: DockedPlanInput;
  autoFocusOnMount?: boolean;
  // A new key (the active conversation) focuses the editor as a mount does.
  focusKey?: string;
  // Opens the settings on the Skills page (the Skill panel's "Manage Skills").
  onManageSkills?: () => void;
  // The active conversation is held read-only by another window: no send, stop or model change.
  readOnly?: boolean;
}

export function Composer({ placeholder, plan, autoFocusOnMount = false, focusKey, onManageSkills, readOnly = false }: ComposerProps) {
  const tr = useTranslate();
  const store = useWorkspaceStore;
  const draft = useWorkspaceStore((state) => state.draft);
  const references = useWorkspaceStore((state) => state.selectedReferences);
  const skills = useWorkspaceStore((state) => state.selectedSkills);
  const attachments = useWorkspaceStore((state) => state.attachments);
  const skillOptions = useWorkspaceStore((state) => state.composerSkills);
  const timeComp = useWorkspaceStore((state) => state.referenceTimeComp);
  const conversation = useWorkspaceStore((state) => state.activeSessionId);
  const skillPanelOpen = useWorkspaceStore((state) => state.isSkillPanelOpen);
  const referencePanelOpen = useWorkspaceStore((state) => state.isReferencePanelOpen);
  const serverRoot = useWorkspaceStore((state) => state.settings.aeServerRoot);
  const enabled = useWorkspaceStore((state) => attachmentsEnabled(state.remoteAppConfig));
  const running = useWorkspaceStore(runningConversationId);
  const queue = useWorkspaceStore((state) => state.sessions.find((item) => item.id === state.activeSessionId)?.queuedMessages);
  const activePlan = useWorkspaceStore((state) => state.sessions.find((item) => item.id === state.activeSessionId)?.activePlan);
  const modelId = useWorkspaceStore((state) => state.sessions.find((item) => item.id === state.activeSessionId)?.modelId ?? state.defaultModelId);
  const modelOptions = useWorkspaceStore((state) => state.availableModels);
  const modelEntries = useWorkspaceStore((state) => state.modelCatalogEntries);
  const question = useWorkspaceStore((state) => state.state.pendingUserInput);
  const [revising, setRevising] = useState<string>();
  const [dragging, setDragging] = useState(false);
  const dock = useRef<HTMLDivElement>(null);
  const [error, setError] = useState<string>();
  const [busy, setBusy] = useState(false);
  const [picker, setPicker] = useState<{ reference: AeReference; anchor: HTMLElement }>();
  // Whether the reference panel was opened by its button (and takes the focus).
  const [panelFocus, setPanelFocus] = useState(false);
  const editor = useRef<ComposerEditorHandle>(null);
  const panelKeys = useRef<PanelKeyHandler | undefined>(undefined);
  const files = useRef<HTMLInputElement>(null);
  const overlay = useRef<HTMLDivElement>(null);
  const openers = useRef<HTMLDivElement>(null);

  const closeOverlay = useCallback(() => {
    store.getState().setSkillPanelOpen(false);
    store.getState().setReferencePanelOpen(false);
  }, [store]);
  const closePicker = useCallback(() => setPicker(undefined), []);

  useEffect(() => setError(undefined), [conversation]);

  // The picker closes when its reference leaves the draft.
  useEffect(() => {
    if (picker && !references.some((reference) => reference.id === picker.reference.id)) setPicker(undefined);
  }, [picker, references]);

  // A press outside the picker closes it; outside the panel and its buttons too, the panel.
  useEffect(() => {
    if (!picker && !skillPanelOpen && !referencePanelOpen) return;
    const press = (event: PointerEvent) => {
      const target = event.target as Node;
      const pickerBox = document.querySelector('[data-testid=property-picker]');
      const inPicker = Boolean(pickerBox?.contains(target) || picker?.anchor.contains(target));
      if (!inPicker) setPicker(undefined);
      if (!inPicker && !overlay.current?.contains(target) && !openers.current?.contains(target)) closeOverlay();
    };
    document.addEventListener('pointerdown', press, true);
    return () => document.removeEventListener('pointerdown', press, true);
  }, [picker, skillPanelOpen, referencePanelOpen, closeOverlay]);

  const add = (list: File[]) => store.getState().addAttachments(list).catch((failure: unknown) => setError(errorText(failure)));
  const text = draft.trim();
  const pendingTime = timeReferencePending(draft, [...references, ...skills].map((token) => token.displayText));
  const blocked = hasBlockedAttachment(attachments);
  const runningHere = running !== undefined && running === conversation;
  const otherRunning = running !== undefined && running !== conversation;
  const approvalId = question?.planApproval ? question.id : undefined;
  const isRevising = revising !== undefined && revising === approvalId;
  const controls = composerControls({
    runningHere,
    otherRunning,
    revising: isRevising,
    text,
    canSubmit: !readOnly,
    canCancel: !readOnly,
    timePending: pendingTime,
    busy,
    blocked,
  });
  const dockedPlan = plan && !approvalId && (!activePlan?.approval || activePlan.approval === 'approved') ? plan : undefined;
  const messages = queuedMessages({ queuedMessages: queue });

  // Revision mode: asked for by the plan-approval card, ended by a conversation or question change.
  useEffect(() => {
    const ask = (event: Event) => {
      const id = (event as CustomEvent<unknown>).detail;
      if (typeof id === 'string' && id === approvalId) {
        setRevising(id);
        editor.current?.focus();
      }
    };
    window.addEventListener(COMPOSER_REVISE_EVENT, ask);
    return () => window.removeEventListener(COMPOSER_REVISE_EVENT, ask);
  }, [approvalId]);
  useEffect(() => setRevising(undefined), [conversation, approvalId]);

  // Focus 100 ms after mount or a change of the focus key (or of the
  // conversation), unless a turn runs here or the user is in a dialog or
  // typing in another field by then.
  const focusBlocked = runningHere && !isRevising;
  useEffect(() => {
    if ((!autoFocusOnMount && focusKey === undefined) || focusBlocked) return;
    const timer = setTimeout(() => editor.current?.focusUnlessTaken(), FOCUS_DELAY_MS);
    return () => clearTimeout(timer);
    // Only a new key or conversation (or mount) moves the focus.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [conversation, focusKey, autoFocusOnMount]);

  // The thread keeps the dock's height (plus a margin) free below its last row.
  useEffect(() => {
    const root = document.documentElement;
    const place = () => root.style.setProperty(CLEARANCE_VARIABLE, `${dockClearance(dock.current?.offsetHeight ?? 0, window.innerHeight)}px`);
    place();
    const observer = typeof ResizeObserver === 'undefined' ? undefined : new ResizeObserver(place);
    if (dock.current) observer?.observe(dock.current);
    window.addEventListener('resize', place);
    return () => {
      observer?.disconnect();
      window.removeEventListener('resize', place);
      root.style.removeProperty(CLEARANCE_VARIABLE);
    };
  }, []);

  const submit = () => {
    if (blocked) return;
    const ready = text !== '' && !pendingTime && !busy;
    if (controls.queueing) {
      if (ready && !readOnly) void store.getState().runTask();
      return;
    }
    if (isRevising && approvalId && text) {
      void store.getState().resolveUserInput(approvalId, `${REVISE_ANSWER_PREFIX}${text}`);
      store.getState().setComposerTokens([], []);
      store.getState().setDraft('');
      setRevising(undefined);
      return;
    }
    if (ready && !readOnly) void store.getState().runTask();
  };
  const stop = () => void store.getState().cancelRun();

  const canDrop = enabled;
  const dragOver = (event: DragEvent) => {
    if (!canDrop || !event.dataTransfer.types.includes('Files')) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
    setDragging(true);
  };
  const dragLeave = (event: DragEvent) => {
    if (!event.currentTarget.contains(event.relatedTarget as Node | null)) setDragging(false);
  };
  const drop = (event: DragEvent) => {
    setDragging(false);
    if (!canDrop) return;
    event.preventDefault();
    const list = Array.from(event.dataTransfer.files);
    if (list.length > 0) void add(list);
  };

  return (
    <div ref={dock} data-corvi-composer-dock="true" className="flex w-full max-w-composer-max-width flex-col">
      <LiveContextBar />
      {otherRunning && (
        <button
          type="button"
          data-testid="other-conversation-running"
          className="corvi-press mb-2 self-start rounded-md px-2 py-1 text-label-sm text-primary hover:bg-surface-container-high"
          onClick={() => void store.getState().selectSession(running)}
        >
          {tr('composer.otherConversationRunning')}
        </button>
      )}
      <QueueBox
        messages={messages}
        otherRunning={otherRunning}
        canSteer={runningHere && !question && !readOnly}
        onSteer={(id) => void store.getState().steerQueuedMessage(id)}
        onEdit={(id) => {
          store.getState().editQueuedMessage(id);
          editor.current?.focus();
        }}
        onDelete={(id) => store.getState().deleteQueuedMessage(id)}
      />
      <DockedPlanSlot plan={dockedPlan} />
      <div
        data-testid="composer-input"
        data-dragging={dragging ? 'true' : undefined}
        className="relative rounded-2xl border border-outline-variant/60 bg-surface-container-lowest shadow-composer focus-within:border-primary"
        onDragEnter={dragOver}
        onDragOver={dragOver}
        onDragLeave={dragLeave}
        onDrop={drop}
      >
        {dragging && (
          <div data-testid="composer-drop-overlay" className="pointer-events-none absolute inset-0 z-10 flex items-center justify-center rounded-2xl border-2 border-dashed border-primary bg-surface-container-lowest/90">
            <span className="text-label-md text-primary">{tr('composer.dropFiles')}</span>
          </div>
        )}
        {(skillPanelOpen || referencePanelOpen) && (
          <div ref={overlay} className="p-2">
            {skillPanelOpen ? (
              <SkillPanel
                onClose={closeOverlay}
                onManage={
                  onManageSkills &&
                  (() => {
                    closeOverlay();
                    onManageSkills();
                  })
                }
              />
            ) : (
              <ReferencePanel
                onClose={closeOverlay}
                keys={panelKeys}
                onReturnFocus={() => editor.current?.focus()}
                autoFocus={panelFocus}
                onRefresh={() => void store.getState().refreshRuntimeStatus().then(() => store.getState().refreshReferences())}
              />
            )}
          </div>
        )}
        {picker && (
          <PropertyPicker
            reference={picker.reference}
            anchor={picker.anchor}
            serverRoot={serverRoot || undefined}
            onClose={closePicker}
            onReplace={(next) => {
              replaceReference(store, picker.reference, next);
              setPicker(undefined);
            }}
          />
        )}
        {pendingTime && <p className="px-3 pt-2 text-body-sm text-on-surface-variant">{tr('reference.time.invalid')}</p>}
        {error && (
          <p role="alert" data-testid="composer-error" className="px-3 pt-2 text-body-sm text-error">
            {error}
          </p>
        )}
        <AttachmentStrip className="px-3 pt-3" />
        <ComposerEditor
          ref={editor}
          value={draft}
          references={references}
          skills={skills}
          skillOptions={skillOptions}
          placeholder={placeholder ?? tr('composer.placeholder')}
          attachmentsEnabled={enabled}
          timeComp={timeComp}
          conversationKey={conversation}
          onChange={(text, nextReferences, nextSkills) => {
            store.getState().setComposerTokens(nextReferences, nextSkills);
            store.getState().setDraft(text);
          }}
          onMention={() => {
            setPanelFocus(false);
            store.getState().setReferencePanelOpen(true);
          }}
          onOverlayKey={(event) => (referencePanelOpen && !skillPanelOpen ? (panelKeys.current?.(event) ?? false) : false)}
          onSlashOpen={() => void store.getState().refreshComposerSkills({ maxAgeMs: SKILL_MENU_MAX_AGE_MS })}
          onReference={(reference, anchor) => {
            const layer = reference.kind === 'layer' || reference.kind === 'property' || reference.kind === 'expression' || reference.kind === 'effect' || (!reference.kind && reference.type === 'layer');
            if (!layer) return;
            closeOverlay();
            setPicker({ reference, anchor });
          }}
          onTimeQuery={closeOverlay}
          onAddAttachments={async (list) => {
            await store.getState().addAttachments(list);
          }}
          onAttachmentError={setError}
          onSubmit={submit}
        />
        <div ref={openers} className="flex items-center gap-1 px-2 pb-2">
          <input
            ref={files}
            type="file"
            multiple
            hidden
            accept={FILE_ACCEPT}
            data-testid="composer-file-input"
            onChange={(event) => {
              const chosen = Array.from(event.target.files ?? []);
              event.target.value = '';
              if (chosen.length > 0) void add(chosen);
            }}
          />
          <IconButton
            icon="add"
            label={tr(enabled ? 'composer.attachment.add' : 'composer.attachment.disabled')}
            disabled={!enabled}
            testId="composer-add-file"
            onClick={() => files.current?.click()}
          />
          <IconButton
            icon="photo_camera"
            label={tr('reference.frame.capture')}
            disabled={!enabled || busy || runningHere}
            testId="composer-capture-frame"
            onClick={() => {
              setError(undefined);
              setBusy(true);
              store
                .getState()
                .captureCurrentFrame()
                .catch((failure: unknown) => setError(errorText(failure)))
                .finally(() => setBusy(false));
            }}
          />
          <IconButton
            icon="alternate_email"
            label={tr('composer.mention')}
            pressed={referencePanelOpen}
            testId="composer-mention"
            onClick={() => {
              setPanelFocus(true);
              store.getState().toggleReferencePanel();
            }}
          />
          <IconButton
            icon="extension"
            label={tr('composer.skill.button')}
            pressed={skillPanelOpen}
            testId="composer-skill-button"
            onClick={() => store.getState().toggleSkillPanel()}
          />
          <span aria-hidden className="mx-1 h-5 w-px bg-outline-variant/60" />
          <ModelPicker
            modelId={modelId}
            options={modelOptions}
            entries={modelEntries}
            onChange={readOnly ? undefined : (model) => store.getState().setSessionModel(model)}
          />
          <div className="ml-auto flex items-center gap-1">
            {controls.stop === 'separate' && (
              <IconButton icon="stop" label={tr('composer.cancelRun')} disabled={controls.stopDisabled} testId="composer-stop" onClick={stop} />
            )}
            {controls.stop === 'main' && (
              <button
                type="button"
                data-testid="composer-stop"
                aria-label={tr('composer.cancelRun')}
                title={tr('composer.cancelRun')}
                disabled={controls.stopDisabled}
                className="corvi-press flex h-8 w-8 items-center justify-center rounded-full bg-on-surface text-surface disabled:opacity-40"
                onClick={stop}
              >
                <Icon name="stop" />
              </button>
            )}
            {controls.send && (
              <button
                type="button"
                data-testid="composer-send"
                data-action={controls.send.icon === 'playlist_add' ? 'queue' : 'send'}
                aria-label={tr(controls.send.label)}
                title={tr(controls.send.label)}
                disabled={controls.send.disabled}
                className={`corvi-press flex h-8 items-center justify-center gap-1 rounded-full bg-primary text-on-primary disabled:opacity-40 ${
                  controls.send.icon === 'playlist_add' ? 'px-3 text-label-md' : 'w-8'
                }`}
                onClick={submit}
              >
                <Icon name={controls.send.icon} />
                {controls.send.icon === 'playlist_add' && <span>{tr(controls.send.label)}</span>}
              </button>
            )}
          </div>
        </div>
      </div>
    </div>
  );
}
