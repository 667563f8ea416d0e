// When the agent needs the user: the question card with lettered options and
// a free-text answer, the plan-approval card with its countdown, and the
// one-line row an answered question collapses into.
import { type FormEvent, useEffect, useLayoutEffect, useRef, useState } from 'react';
import type { QuestionItem, UserInputRequest } from '../conversation/model';
import { APPROVE_ANSWER, type PlanRecord } from '../conversation/plan';
import { asObject, finite } from '../conversation/values';
import { useTranslate } from '../foundation/locale';
import { Avatar } from '../avatar/Avatar';
import { Icon } from '../primitives/Icon';
import { presentPlanApproval } from '../agent/harnessAnswers';
import { COMPOSER_REVISE_EVENT } from '../composer/Composer';
import { useWorkspaceStore } from '../stores/workspace';
import { ImageCard } from './MediaCards';
import { asksFreeText, itemsAnswer, optionLetter, questionTitle, SKIPPED_ANSWER } from './questions';

export type SubmitAnswer = (requestId: string, answer: string) => Promise<void>;

// The option labels an answer row lists: a single item's own, else the question's.
const answerOptions = (questions: readonly string[], items: readonly QuestionItem[] | undefined) =>
  items?.length === 1 ? items[0]!.options.map((option) => option.label) : questions;

const useConversationAvatar = () =>
  useWorkspaceStore((state) => state.sessions.find((item) => item.id === state.activeSessionId)?.corviAvatar ?? 'corvi');

// A key that goes to a text field or an editable area.
function isTextTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return (
    target.isContentEditable ||
    !!target.closest('[contenteditable]:not([contenteditable="false"])') ||
    target instanceof HTMLTextAreaElement || (target instanceof HTMLInputElement && target.type !== 'checkbox' && target.type !== 'radio')
  );
}

const isComposing = (event: KeyboardEvent) => event.isComposing || event.keyCode === 229;

// While a dialog is open its keys are its own: Escape closes the dialog and a
// waiting question stays unanswered.
const dialogOpen = () => document.querySelector('[role=dialog], [role=alertdialog]') !== null;

// A listener on the whole document in the capture phase, so it runs before the
// composer's; registered only while `active`.
function useDocumentListener<K extends keyof DocumentEventMap>(types: readonly K[], active: boolean, handler: (event: DocumentEventMap[K]) => void) {
  const latest = useRef(handler);
  latest.current = handler;
  useEffect(() => {
    if (!active) return;
    const listener = (event: DocumentEventMap[K]) => latest.current(event);
    for (const type of types) document.addEventListener(type, listener as EventListener, true);
    return () => {
      for (const type of types) document.removeEventListener(type, listener as EventListener, true);
    };
  }, [active, types.join()]);
}

function KeyHints() {
  return (
    <span className="ml-1 inline-flex gap-0.5" aria-hidden="true">
      <kbd className="rounded bg-on-primary/15 px-1 font-sans text-label-sm">Ctrl</kbd>
      <kbd className="rounded bg-on-primary/15 px-1 font-sans text-label-sm">↵</kbd>
    </span>
  );
}

function LetterBadge({ index, highlighted = false }: { index: number; highlighted?: boolean }) {
  return (
    <span
      className={`flex size-5 shrink-0 items-center justify-center rounded font-mono text-label-sm ${
        highlighted ? 'bg-tertiary text-on-tertiary' : 'bg-surface-container-highest text-on-surface-variant'
      }`}
    >
      {optionLetter(index)}
    </span>
  );
}

const KEYS: readonly (keyof DocumentEventMap)[] = ['keydown'];

export interface QuestionCardProps {
  title: string;
  images?: readonly string[];
  questions: readonly string[];
  questionItems?: readonly QuestionItem[];
  requestId: string;
  onChoose?: (option: string) => void;
  // Given only while the question is pending.
  onSubmit?: SubmitAnswer;
}

export function QuestionCard({ title, images = [], questions, questionItems = [], requestId, onChoose, onSubmit }: QuestionCardProps) {
  const tr = useTranslate();
  const avatar = useConversationAvatar();
  const card = useRef<HTMLFormElement>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  const item = questionItems[0] ? questionItems : undefined;
  const optionsOf = (index: number) => (item ? (item[index]?.options ?? []).map((option) => option.label) : [...questions]);
  const [index, setIndex] = useState(0);
  const [answers, setAnswers] = useState<string[]>([]);
  const [typed, setTyped] = useState('');
  const [typing, setTyping] = useState(() => optionsOf(0).length === 0);
  const [freeOption, setFreeOption] = useState<string>();
  const [sending, setSending] = useState(false);
  const [failed, setFailed] = useState(false);
  const [sent, setSent] = useState<string>();
  const canAnswer = !!onSubmit;
  const current = item?.[index];
  const options = optionsOf(index);
  const descriptions = current ? current.options.map((option) => option.description) : [];

  // The text area takes the focus when typing starts, the item changes or
  // another free-text option is chosen (not when the card first shows).
  const shown = useRef(false);
  useEffect(() => {
    if (shown.current && typing) area.current?.focus();
    shown.current = true;
  }, [typing, index, freeOption]);
  useLayoutEffect(() => {
    const element = area.current;
    if (!element) return;
    element.style.height = 'auto';
    element.style.height = `${Math.max(36, element.scrollHeight)}px`;
  }, [typed, typing]);

  const submit = async (answer: string) => {
    if (sending || !onSubmit) return;
    if (item && item.length > 1 && index < item.length - 1) {
      setAnswers([...answers, answer]);
      setIndex(index + 1);
      setTyped('');
      setFreeOption(undefined);
      setTyping(optionsOf(index + 1).length === 0);
      return;
    }
    const final = item && item.length > 1 ? itemsAnswer(item, [...answers, answer]) : answer;
    setSending(true);
    setFailed(false);
    try {
      await onSubmit(requestId, final);
      setSent(final);
    } catch {
      setFailed(true);
    } finally {
      setSending(false);
    }
  };
  const submitTyped = () => {
    const answer = typed.trim();
    if (answer) void submit(answer);
  };

  const choose = (label: string) => {
    if (canAnswer && asksFreeText(label)) {
      if (freeOption !== label) setTyped('');
      setFreeOption(label);
      setTyping(true);
      return;
    }
    setTyping(false);
    setTyped(label);
    if (canAnswer) void submit(label);
    else onChoose?.(label);
  };
  const other = () => {
    setFreeOption(undefined);
    setTyped('');
    setTyping(true);
  };
  const optionButtons = () => [...(card.current?.querySelectorAll<HTMLButtonElement>('[data-question-option]') ?? [])];

  useDocumentListener(KEYS, canAnswer && !sending && sent === undefined, (event) => {
    const key = event as KeyboardEvent;
    if (isComposing(key) || dialogOpen()) return;
    const inside = key.target instanceof Node && !!card.current?.contains(key.target);
    const inText = isTextTarget(key.target);
    if (inText && !inside) return;
    const handled = () => {
      key.preventDefault();
      key.stopPropagation();
    };
    if (key.key === 'Enter' && (key.metaKey || key.ctrlKey) && !key.shiftKey) {
      handled();
      submitTyped();
    } else if (key.key === 'Escape') {
      handled();
      if (typing) {
        setTyping(false);
        setTyped('');
        setFreeOption(undefined);
        optionButtons()[0]?.focus();
      } else void submit(SKIPPED_ANSWER);
    } else if (/^[a-z]$/i.test(key.key) && !key.metaKey && !key.ctrlKey && !key.altKey && !inText) {
      const position = key.key.toLowerCase().charCodeAt(0) - 97;
      if (position < options.length) {
        handled();
        choose(options[position]!);
      } else if (position === options.length && !typing) {
        handled();
        other();
      }
    } else if (key.key === 'ArrowDown' || key.key === 'ArrowUp') {
      const buttons = optionButtons();
      if (buttons.length === 0) return;
      handled();
      const at = buttons.indexOf(document.activeElement as HTMLButtonElement);
      const step = key.key === 'ArrowDown' ? 1 : -1;
      const next = at < 0 ? (step > 0 ? 0 : buttons.length - 1) : (at + step + buttons.length) % buttons.length;
      buttons[next]?.focus();
    }
  });

  if (sent !== undefined) {
    const question = item ? item.map((entry) => entry.question).join(' / ') : title;
    return <ResolvedAnswer question={question} images={images} questions={answerOptions(questions, item)} answer={sent} />;
  }

  const heading = current?.question ?? questionTitle(title, options.length === 1 ? options[0]! : tr('thread.userInput.defaultTitle'));
  const optionsDisabled = sending || (!onSubmit && !onChoose);
  const formSubmit = (event: FormEvent) => {
    event.preventDefault();
    submitTyped();
  };
  return (
    <form
      ref={card}
      data-testid="user-input-card"
      onSubmit={formSubmit}
      className={`flex flex-col gap-2.5 rounded-xl border bg-surface-container-low p-3 ${canAnswer ? 'border-tertiary' : 'border-outline-variant/60 opacity-70'}`}
    >
      <div className="flex items-start gap-2">
        <Avatar corviAvatar={avatar} size={24} />
        <h3 className="min-w-0 flex-1 text-body-md font-medium text-on-surface">{heading}</h3>
        {item && item.length > 1 && (
          <span className="text-label-sm text-on-surface-variant">
            {index + 1}/{item.length}
          </span>
        )}
      </div>
      {images.length > 0 && (
        <div className="flex flex-wrap gap-2">
          {images.map((image) => (
            <ImageCard key={image} path={image} thumbnailSize={256} />
          ))}
        </div>
      )}
      <div className="flex flex-col gap-1">
        {options.map((label, position) => {
          const pressed = (typing && freeOption === label) || typed === label;
          return (
            <button
              key={`${position}-${label}`}
              type="button"
              data-question-option
              aria-pressed={pressed}
              disabled={optionsDisabled}
              onClick={() => choose(label)}
              className="corvi-press flex items-start gap-2 rounded-lg px-2 py-1.5 text-left text-body-sm text-on-surface hover:bg-surface-container-high disabled:opacity-50 aria-pressed:bg-tertiary-container aria-pressed:text-on-tertiary-container"
            >
              <LetterBadge index={position} highlighted={pressed} />
              <span className="min-w-0 flex-1">
                <span className="block">{label}</span>
                {descriptions[position] && <span className="block text-label-sm text-on-surface-variant">{descriptions[position]}</span>}
              </span>
            </button>
          );
        })}
        {typing ? (
          <div className="flex items-start gap-2 rounded-lg bg-tertiary-container/40 px-2 py-1.5">
            <LetterBadge index={options.length} highlighted />
            <textarea
              ref={area}
              rows={1}
              value={typed}
              aria-label={tr('thread.userInput.answerLabel')}
              placeholder={tr('thread.userInput.placeholder')}
              disabled={!canAnswer || sending}
              onChange={(event) => setTyped(event.target.value)}
              onKeyDown={(event) => {
                if (event.key !== 'Enter' || event.shiftKey || event.metaKey || event.ctrlKey || event.nativeEvent.isComposing) return;
                event.preventDefault();
                submitTyped();
              }}
              className="max-h-[10rem] min-h-[36px] min-w-0 flex-1 resize-none rounded-md bg-surface-container px-2 py-1.5 text-body-sm text-on-surface outline-none placeholder:text-on-surface-variant"
            />
          </div>
        ) : (
          <button
            type="button"
            data-question-option
            disabled={!canAnswer || sending}
            onClick={other}
            className="corvi-press flex items-center gap-2 rounded-lg px-2 py-1.5 text-left text-body-sm text-on-surface-variant hover:bg-surface-container-high disabled:opacity-50"
          >
            <LetterBadge index={options.length} />
            {tr('thread.userInput.other')}
          </button>
        )}
      </div>
      {failed && (
        <p role="alert" className="text-label-sm text-error">
          {tr('thread.storyboard.answerError')}
        </p>
      )}
      <div className="flex items-center justify-end gap-2">
        <button
          type="button"
          disabled={!canAnswer || sending}
          onClick={() => void submit(SKIPPED_ANSWER)}
          className="corvi-press rounded-md px-2.5 py-1 text-label-md text-on-surface-variant hover:bg-surface-container-high disabled:opacity-50"
        >
          {tr('thread.userInput.skip')}
        </button>
        <button
          type="submit"
          disabled={!canAnswer || sending || !typed.trim()}
          className="corvi-press inline-flex items-center rounded-md bg-primary px-2.5 py-1 text-label-md text-on-primary disabled:opacity-50"
        >
          {tr('thread.userInput.submit')}
          <KeyHints />
        </button>
      </div>
    </form>
  );
}

export interface ResolvedAnswerProps {
  question: string;
  images?: readonly string[];
  questions: readonly string[];
  answer: string;
}

export function ResolvedAnswer({ question, images = [], questions, answer }: ResolvedAnswerProps) {
  const tr = useTranslate();
  const avatar = useConversationAvatar();
  const [open, setOpen] = useState(false);
  const approval = answer === APPROVE_ANSWER;
  const shown = approval ? tr('plan.approve') : answer;
  const questionText = questionTitle(question, questions.length > 0 ? questions.join(' / ') : tr('thread.userInput.defaultTitle'));
  return (
    <div data-testid="user-input-resolved" className="text-body-sm">
      <button
        type="button"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
        className="flex w-full min-w-0 items-center gap-2 rounded-md px-1 py-0.5 text-left text-on-surface-variant hover:bg-surface-container-high"
      >
        <Avatar corviAvatar={avatar} size={20} />
        <span className="min-w-0 flex-1 truncate">
          {approval ? questionText : tr('thread.userInput.answerLabel')} · <span className="text-on-surface">{shown}</span>
        </span>
        <Icon name="expand_more" className={`!text-[16px] transition-transform ${open ? 'rotate-180' : ''}`} />
      </button>
      {open && (
        <div data-testid="user-input-resolved-detail" className="ml-7 mt-1 flex flex-col gap-1.5 text-on-surface-variant">
          <p className="text-on-surface">{questionText}</p>
          {images.length > 0 && (
            <div className="flex flex-wrap gap-2">
              {images.map((image) => (
                <ImageCard key={image} path={image} thumbnailSize={256} />
              ))}
            </div>
          )}
          {questions.map((label, position) => (
            <div key={`${position}-${label}`} className="flex items-center gap-2">
              <LetterBadge index={position} highlighted={label === answer} />
              <span className={label === answer ? 'text-on-surface' : ''}>{label}</span>
            </div>
          ))}
          {!questions.includes(answer) && <p className="whitespace-pre-wrap text-on-surface">{shown}</p>}
        </div>
      )}
    </div>
  );
}

const ACTIVITY: readonly (keyof DocumentEventMap)[] = ['keydown', 'pointerdown', 'pointermove', 'wheel'];

// The countdown the host last saw for a restored question.
function savedCountdown(plan: PlanRecord): { remaining?: number; paused?: boolean } {
  const saved = asObject(asObject(plan)?.approvalUi);
  return { remaining: finite(saved?.remaining), ...(typeof saved?.paused === 'boolean' ? { paused: saved.paused } : {}) };
}

export interface PlanApprovalCardProps {
  plan: PlanRecord;
  requestId: string;
  onSubmit?: SubmitAnswer;
}

export function PlanApprovalCard({ plan, requestId, onSubmit }: PlanApprovalCardProps) {
  const tr = useTranslate();
  const seconds = useWorkspaceStore((state) => state.settings.planAutoApproveSeconds);
  const [remaining, setRemaining] = useState(() => savedCountdown(plan).remaining ?? seconds);
  const [paused, setPaused] = useState(() => savedCountdown(plan).paused ?? false);
  const [sending, setSending] = useState(false);
  const [failed, setFailed] = useState(false);
  const canAnswer = !!onSubmit;
  const started = useRef(false);
  useEffect(() => {
    if (!started.current) {
      started.current = true;
      return;
    }
    const saved = savedCountdown(plan);
    setRemaining(saved.remaining ?? seconds);
    setPaused(saved.paused ?? false);
  }, [seconds, requestId]);

  const approve = async (automatic: boolean) => {
    if (!onSubmit || sending) return;
    setSending(true);
    setFailed(false);
    try {
      await onSubmit(requestId, APPROVE_ANSWER);
    } catch {
      setSending(false);
      setFailed(true);
      // A failed automatic approval is not sent again by itself: the countdown
      // stays paused and the user approves by hand.
      if (automatic) setPaused(true);
    }
  };

  useDocumentListener(ACTIVITY, canAnswer && !sending, (event) => {
    if (event.type === 'keydown') {
      const key = event as KeyboardEvent;
      if (key.key === 'Enter' && (key.metaKey || key.ctrlKey) && !key.shiftKey && !isComposing(key) && !dialogOpen()) {
        const inComposer = key.target instanceof Element && !!key.target.closest('[data-corvi-composer-dock]');
        if (!(inComposer && useWorkspaceStore.getState().draft.trim())) {
          key.preventDefault();
          key.stopPropagation();
          void approve(false);
        }
      }
    }
    setPaused(true);
  });

  useEffect(() => {
    presentPlanApproval(requestId, { remaining, paused, updatedAt: Date.now() }).catch(() => {});
  }, [requestId, remaining, paused]);

  useEffect(() => {
    if (seconds <= 0 || paused || sending || !canAnswer) return;
    if (remaining <= 0) {
      void approve(true);
      return;
    }
    const timer = setTimeout(() => setRemaining((value) => value - 1), 1000);
    return () => clearTimeout(timer);
  }, [seconds, paused, sending, canAnswer, remaining]);

  const steps = plan.steps ?? [];
  return (
    <div
      data-testid="plan-approval-card"
      className={`flex flex-col gap-2.5 rounded-xl border bg-surface-container-low p-3 ${canAnswer ? 'border-tertiary' : 'border-outline-variant/60 opacity-70'}`}
    >
      <div className="flex items-center gap-2">
        <Icon name="checklist" className="!text-[18px] text-tertiary" />
        <h3 className="min-w-0 flex-1 text-body-md font-medium text-on-surface">{plan.title}</h3>
      </div>
      {plan.explanation && <p className="text-body-sm text-on-surface-variant">{plan.explanation}</p>}
      <div className="rounded-lg border border-outline-variant/60 p-2">
        <div className="mb-1 flex items-center gap-1.5 text-label-md text-on-surface-variant">
          {tr('plan.steps')}
          <span className="rounded-full bg-surface-container-high px-1.5 text-label-sm">{steps.length}</span>
        </div>
        <ol className="flex flex-col gap-1">
          {steps.map((step) => (
            <li key={step.id} className="flex items-start gap-2 text-body-sm">
              <span className="mt-0.5 size-3.5 shrink-0 rounded-full border border-dashed border-on-surface-variant" aria-hidden="true" />
              <span className="min-w-0 flex-1">
                <span className="block text-on-surface">{step.title ?? step.step}</span>
                {step.title && step.step && step.title !== step.step && (
                  <span className="block whitespace-pre-line text-label-sm text-on-surface-variant">{step.step}</span>
                )}
              </span>
            </li>
          ))}
        </ol>
      </div>
      {failed && (
        <p role="alert" className="text-label-sm text-error">
          {tr('thread.storyboard.answerError')}
        </p>
      )}
      <div className="flex items-center gap-2">
        {seconds > 0 ? (
          <span role="status" aria-live="polite" data-testid="plan-countdown" className="flex min-w-0 flex-1 items-center gap-1.5 text-label-md text-on-surface-variant">
            {!paused && <span className="corvi-ring" aria-hidden="true" />}
            {paused ? tr('plan.paused') : tr('plan.countdown', { seconds: Math.max(0, remaining) })}
          </span>
        ) : (
          <span className="flex-1" />
        )}
        <button
          type="button"
          disabled={!canAnswer || sending}
          onClick={() => window.dispatchEvent(new CustomEvent(COMPOSER_REVISE_EVENT, { detail: requestId }))}
          className="corvi-press rounded-md border border-outline-variant/60 px-2.5 py-1 text-label-md text-on-surface hover:bg-surface-container-high disabled:opacity-50"
        >
          {tr('thread.storyboard.revise')}
        </button>
        <button
          type="button"
          disabled={!canAnswer || sending}
          onClick={() => void approve(false)}
          className="corvi-press inline-flex items-center rounded-md bg-primary px-2.5 py-1 text-label-md text-on-primary disabled:opacity-50"
        >
          {tr('plan.approve')}
          <KeyHints />
        </button>
      </div>
    </div>
  );
}

// A question block of the thread: the plan-approval card for a plan, else the
// question card; an answered one is the resolved row.
export function QuestionBlock({ request, pending, answer }: { request: UserInputRequest; pending: boolean; answer?: string }) {
  const onSubmit: SubmitAnswer | undefined = pending ? (id, text) => useWorkspaceStore.getState().resolveUserInput(id, text) : undefined;
  if (answer !== undefined) {
    const question = request.questionItems && request.questionItems.length > 0 ? request.questionItems.map((item) => item.question).join(' / ') : request.title;
    return <ResolvedAnswer question={question} images={request.images} questions={answerOptions(request.questions, request.questionItems)} answer={answer} />;
  }
  if (request.planApproval) return <PlanApprovalCard plan={request.planApproval} requestId={request.id} onSubmit={onSubmit} />;
  return (
    <QuestionCard
      title={request.title}
      images={request.images}
      questions={request.questions}
      questionItems={request.questionItems}
      requestId={request.id}
      onSubmit={onSubmit}
      onChoose={(option) => useWorkspaceStore.getState().setDraft(option)}
    />
  );
}
