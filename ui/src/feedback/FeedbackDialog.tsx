// The feedback dialog: a kind, a message, one send, and thanks.
//
// <FeedbackDialog open onClose />
//   open     whether the dialog shows; every opening starts empty with
//            "Suggestion" chosen
//   onClose  asks the owner to close (close, Cancel, Done, Escape, backdrop,
//            and by itself 3 s after the thanks show)
import { type FormEvent, useEffect, useRef, useState } from 'react';
import { useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import { Modal } from '../primitives/Modal';
import { FEEDBACK_KINDS, type FeedbackKind, feedbackErrorKey, sendFeedback } from './feedback';

export interface FeedbackDialogProps {
  open: boolean;
  onClose: () => void;
}

export const SUCCESS_CLOSE_MS = 3000;
const TITLE_ID = 'feedback-title';

export function FeedbackDialog({ open, onClose }: FeedbackDialogProps) {
  const tr = useTranslate();
  const [kind, setKind] = useState<FeedbackKind>('suggestion');
  const [text, setText] = useState('');
  const [view, setView] = useState<'compose' | 'success'>('compose');
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string>();
  const opening = useRef(0);

  useEffect(() => {
    opening.current += 1;
    if (!open) return;
    setKind('suggestion');
    setText('');
    setView('compose');
    setSending(false);
    setError(undefined);
  }, [open]);

  const closeRef = useRef(onClose);
  closeRef.current = onClose;
  useEffect(() => {
    if (!open || view !== 'success') return;
    const timer = setTimeout(() => closeRef.current(), SUCCESS_CLOSE_MS);
    return () => clearTimeout(timer);
  }, [open, view]);

  const submit = async (event?: FormEvent) => {
    event?.preventDefault();
    if (!text.trim() || sending) return;
    const mine = opening.current;
    setSending(true);
    setError(undefined);
    try {
      await sendFeedback(kind, text);
      if (mine === opening.current) setView('success');
    } catch (failure) {
      if (mine === opening.current) setError(tr(feedbackErrorKey(failure)));
    } finally {
      if (mine === opening.current) setSending(false);
    }
  };

  const header = (titleKey: string, icon?: string) => (
    <header className="flex h-12 shrink-0 items-center gap-2 border-b border-outline-variant/50 px-4">
      {icon && <Icon name={icon} className="text-primary" />}
      <h2 id={TITLE_ID} className="flex-1 text-title-sm text-on-surface">
        {tr(titleKey)}
      </h2>
      <button type="button" aria-label={tr('feedback.closeLabel')} onClick={onClose} className="corvi-icon-button">
        <Icon name="close" />
      </button>
    </header>
  );

  return (
    <Modal open={open} onClose={onClose} titleId={TITLE_ID} testId="feedback-dialog" className="flex max-h-[calc(100vh-48px)] w-[580px] max-w-full flex-col overflow-y-auto">
      {view === 'compose' ? (
        <form onSubmit={(event) => void submit(event)} className="flex flex-col">
          {header('feedback.greeting', 'chat_bubble')}
          <div className="flex flex-col gap-4 px-5 py-4">
            <p className="text-body-md text-on-surface-variant">{tr('feedback.intro.invite')}</p>
            <div className="flex flex-col gap-2">
              <span id="feedback-kind-label" className="text-label-md text-on-surface">
                {tr('feedback.submissionType')}
              </span>
              <div role="group" aria-labelledby="feedback-kind-label" className="flex flex-wrap gap-2">
                {FEEDBACK_KINDS.map((item) => (
                  <button
                    key={item.id}
                    type="button"
                    data-testid={`feedback-kind-${item.id}`}
                    aria-pressed={kind === item.id}
                    onClick={() => setKind(item.id)}
                    className="corvi-chip-toggle"
                  >
                    <Icon name={item.icon} className="text-[16px]" />
                    {tr(`feedback.kind.${item.id}`)}
                  </button>
                ))}
              </div>
            </div>
            <textarea
              data-testid="feedback-message"
              aria-label={tr('feedback.placeholder')}
              placeholder={tr('feedback.placeholder')}
              value={text}
              onChange={(event) => setText(event.target.value)}
              className="h-32 resize-none rounded-md border border-outline-variant bg-surface-container-lowest px-3 py-2 text-body-md text-on-surface outline-none"
            />
            {/* Attaching files is not offered yet; the button says where it will be. */}
            <button type="button" disabled className="corvi-secondary-button self-start border-dashed">
              <Icon name="attach_file" className="text-[16px]" />
              {tr('feedback.addFiles')}
            </button>
            {error && (
              <p role="alert" data-testid="feedback-error" className="rounded-lg border border-error/40 bg-error/10 px-3 py-2 text-body-sm text-error">
                {error}
              </p>
            )}
          </div>
          <footer className="flex justify-end gap-2 border-t border-outline-variant/50 px-5 py-3">
            <button type="button" className="corvi-secondary-button" onClick={onClose}>
              {tr('common.cancel')}
            </button>
            <button type="submit" data-testid="feedback-submit" className="button-primary" disabled={!text.trim() || sending}>
              <Icon name={sending ? 'progress_activity' : 'send'} className={`text-[16px] ${sending ? 'animate-spin-subtle' : ''}`} />
              {tr(sending ? 'feedback.sending' : 'feedback.submit')}
            </button>
          </footer>
        </form>
      ) : (
        <div data-testid="feedback-success" className="flex h-[480px] max-h-full flex-col">
          {header('feedback.title')}
          <div className="flex min-h-0 flex-1">
            <aside aria-hidden="true" className="hidden w-[200px] shrink-0 flex-col gap-1 border-r border-outline-variant/50 bg-surface-container-low px-3 py-4 grayscale min-[768px]:flex">
              <span className="px-2 pb-1 text-label-md text-on-surface-variant">{tr('feedback.submissionType')}</span>
              {FEEDBACK_KINDS.map((item) => (
                <span
                  key={item.id}
                  className={`flex items-center gap-2 rounded-md px-2 py-1.5 text-body-sm ${item.id === kind ? 'bg-surface-container-high text-on-surface' : 'text-on-surface-variant'}`}
                >
                  <Icon name={item.icon} className="text-[16px]" />
                  {tr(`feedback.nav.${item.id}`)}
                </span>
              ))}
            </aside>
            <div className="flex flex-1 flex-col items-center justify-center gap-3 px-6 text-center">
              <Icon name="check_circle" className="corvi-icon-filled text-[40px] text-success" />
              <p className="text-title-md text-on-surface">{tr('feedback.thanksTitle')}</p>
              <p className="text-body-md text-on-surface-variant">{tr('feedback.thanksBody')}</p>
            </div>
          </div>
          <footer className="flex justify-end border-t border-outline-variant/50 px-5 py-3">
            <button type="button" className="button-primary" onClick={onClose}>
              <Icon name="send" className="text-[16px]" />
              {tr('feedback.done')}
            </button>
          </footer>
        </div>
      )}
    </Modal>
  );
}
