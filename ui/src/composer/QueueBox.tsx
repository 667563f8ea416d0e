// The messages waiting in the active conversation: each on one line with the
// chips of what it carries, and Steer, Edit and Delete.
import { useTranslate } from '../foundation/locale';
import { chipLabel } from '../stores/composer/referenceDisplay';
import type { QueuedMessage } from '../stores/sendQueue';

export interface QueueBoxProps {
  messages: readonly QueuedMessage[];
  otherRunning: boolean;
  canSteer: boolean;
  onSteer: (id: string) => void;
  onEdit: (id: string) => void;
  onDelete: (id: string) => void;
}

const BUTTON =
  'corvi-press rounded-md px-2 py-0.5 text-label-sm text-on-surface-variant hover:bg-surface-container-high disabled:opacity-40';

export function QueueBox({ messages, otherRunning, canSteer, onSteer, onEdit, onDelete }: QueueBoxProps) {
  const tr = useTranslate();
  if (messages.length === 0) return null;
  return (
    <section data-testid="queue-box" aria-label={tr('composer.queue.queued')} className="mb-2 rounded-xl border border-outline-variant/60 bg-surface-container-low px-3 py-2">
      <header className="flex items-center gap-1 text-label-sm text-on-surface-variant">
        <span>{tr('composer.queue.queued')}</span>
        <span aria-hidden>·</span>
        <span>{messages.length}</span>
        <span className="ml-auto">{tr(otherRunning ? 'composer.otherConversationRunning' : 'composer.queue.hint')}</span>
      </header>
      <ul className="mt-1 flex flex-col gap-1">
        {messages.map((message) => {
          const chips = [
            ...message.attachments.map((item) => item.name),
            ...message.selectedReferences.map(chipLabel),
            ...message.selectedSkills.map((skill) => skill.displayName),
          ];
          return (
            <li key={message.id} data-testid="queued-message" className="flex items-start gap-2">
              <div className="min-w-0 flex-1">
                <p title={message.draft} className="truncate text-body-sm text-on-surface">
                  {message.draft}
                </p>
                {chips.length > 0 && (
                  <p className="flex flex-wrap gap-1">
                    {chips.map((chip, index) => (
                      <span key={`${chip}-${index}`} className="rounded bg-surface-container-high px-1 text-label-sm text-on-surface-variant">
                        {chip}
                      </span>
                    ))}
                  </p>
                )}
              </div>
              <button type="button" className={BUTTON} disabled={!canSteer} onClick={() => onSteer(message.id)}>
                {tr('composer.queue.steer')}
              </button>
              <button type="button" className={BUTTON} onClick={() => onEdit(message.id)}>
                {tr('composer.queue.edit')}
              </button>
              <button type="button" className={BUTTON} onClick={() => onDelete(message.id)}>
                {tr('composer.queue.delete')}
              </button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}
