// The composer's input wired to the store: the live context bar, the Skill or
// reference panel, the property picker, the attachment strip, the editor and
// the buttons that open the panels and add files. Sending is the composer
// card's; until it exists this stands in the signed-in window on its own.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslate } from '../foundation/locale';
import type { AeReference } from '../stores/composerDraft';
import { useWorkspaceStore } from '../stores/workspace';
import { attachmentsEnabled } from '../stores/composer/attachmentLimits';
import { AttachmentChip } from './AttachmentChip';
import { ComposerEditor, type ComposerEditorHandle } from './ComposerEditor';
import { IconButton } from './IconButton';
import { LiveContextBar } from './LiveContextBar';
import { PropertyPicker } from './PropertyPicker';
import { replaceReference } from '../stores/composer/referenceActions';
import { ReferencePanel } from './ReferencePanel';
import { SkillPanel } from './SkillPanel';

export const FILE_ACCEPT = [
  'image/*',
  '.pdf,application/pdf',
  '.txt,.md,.markdown,.json,.csv,.tsv,.srt,.ass,.vtt,.xml,.html,.htm,.yaml,.yml,.log',
  'video/mp4,video/quicktime,video/webm',
].join(',');

const SKILL_MENU_MAX_AGE_MS = 10_000;

// "@t" as a word of its own in what remains once the chips' texts are taken out.
export function timeReferencePending(value: string, displayTexts: readonly string[]): boolean {
  let rest = value;
  for (const text of displayTexts) rest = rest.replace(text, '');
  return /(?:^|\s)@t(?:\s|$)/.test(rest);
}

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function ComposerInput({ placeholder }: { placeholder?: string }) {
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
  const [error, setError] = useState<string>();
  const [busy, setBusy] = useState(false);
  const [picker, setPicker] = useState<{ reference: AeReference; anchor: HTMLElement }>();
  // Whether the reference panel was opened by its button (and takes the focus).
  const [panelFocus, setPanelFocus] = useState(false);
  const editor = useRef<ComposerEditorHandle>(null);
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
  const stripAttachments = attachments.filter(
    (attachment) => !attachment.localPath || !references.some((reference) => reference.kind === 'frame' && reference.target?.image === attachment.localPath),
  );
  const pendingTime = timeReferencePending(draft, [...references, ...skills].map((token) => token.displayText));

  return (
    <div data-testid="composer-input" className="flex w-full max-w-composer-max-width flex-col">
      <LiveContextBar />
      <div className="rounded-2xl border border-outline-variant/60 bg-surface-container-lowest shadow-composer">
        {(skillPanelOpen || referencePanelOpen) && (
          <div ref={overlay} className="p-2">
            {skillPanelOpen ? (
              <SkillPanel onClose={closeOverlay} onManage={() => store.getState().setSettingsOpen(true)} />
            ) : (
              <ReferencePanel
                onClose={closeOverlay}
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
        {stripAttachments.length > 0 && (
          <div data-testid="attachment-strip" className="flex flex-wrap gap-2 px-3 pt-3">
            {stripAttachments.map((attachment) => (
              <AttachmentChip
                key={attachment.id}
                attachment={attachment}
                compact={Boolean(attachment.capture)}
                onRetry={(id) => void store.getState().retryAttachment(id)}
                onRemove={(id) => void store.getState().removeAttachment(id)}
              />
            ))}
          </div>
        )}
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
            disabled={!enabled || busy}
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
        </div>
      </div>
    </div>
  );
}
