// The strip of the draft's attachments above the editor: one chip each,
// compact for frame captures, retry and remove going to the store. An image
// that a frame reference in the text already shows is left out.
import { useWorkspaceStore } from '../stores/workspace';
import { AttachmentChip } from './AttachmentChip';
import { stripAttachments } from './composerRules';

export function AttachmentStrip({ className }: { className: string }) {
  const attachments = useWorkspaceStore((state) => state.attachments);
  const references = useWorkspaceStore((state) => state.selectedReferences);
  const shown = stripAttachments(attachments, references);
  if (shown.length === 0) return null;
  // Never a window-drag handle: presses on its chips and its scroll bar stay its own.
  return (
    <div data-testid="attachment-strip" data-corvi-no-drag className={`flex flex-wrap gap-2 ${className}`}>
      {shown.map((attachment) => (
        <AttachmentChip
          key={attachment.id}
          attachment={attachment}
          compact={Boolean(attachment.capture)}
          onRetry={(id) => void useWorkspaceStore.getState().retryAttachment(id)}
          onRemove={(id) => void useWorkspaceStore.getState().removeAttachment(id)}
        />
      ))}
    </div>
  );
}
