// Under a finished turn: the failure card with its recovery actions, or the
// result summary, the delivery sheet and the suggested follow-ups.
import type { PlanUpdatedEvent, TaskFailure, TaskResult, ThreadToolRecord } from '../conversation/model';
import { resultDisplayKind } from '../conversation/eventLists';
import { creditFacts } from '../conversation/failures';
import { formatNumber } from '../conversation/formats';
import { isObject, text } from '../conversation/values';
import { useLocale, useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import { useOverlayStore } from '../app/overlays';
import { useWorkspaceStore } from '../stores/workspace';
import { CopyButton } from './CopyButton';
import {
  failureActions,
  failureCategory,
  failureDetailsText,
  failureText,
  HANDED_OVER,
  NEEDS_PROMPT,
  remainingSteps,
} from './outcome';

export type RecoveryCallback = (action: string, prompt: string) => void;
export type FollowUpCallback = (text: string) => void;

const BORDER: Record<string, string> = {
  credits: 'border-warning/60',
  provider_capacity: 'border-warning/60',
  unknown_outcome: 'border-warning/60',
  needs_user: 'border-tertiary/60',
  retryable: 'border-error/60',
  fatal: 'border-error/60',
};

const BUTTON = 'corvi-press inline-flex items-center gap-1 rounded-lg px-2.5 py-1 text-label-md disabled:cursor-not-allowed disabled:opacity-50';

export function FailureCard({
  failure,
  tools,
  hadPlan,
  hadSubagents,
  prompt,
  onRecovery,
}: {
  failure: TaskFailure;
  tools: readonly ThreadToolRecord[];
  hadPlan: boolean;
  hadSubagents: boolean;
  prompt: string;
  onRecovery?: RecoveryCallback;
}) {
  const tr = useTranslate();
  const locale = useLocale();
  const developerMode = useWorkspaceStore((state) => state.settings.developerMode);
  const openBilling = useOverlayStore((state) => state.openBilling);
  const category = failureCategory({ failure, tools });
  const actions = failureActions({ failure, tools, hadPlan, hadSubagents });
  const message = failureText(category, locale);
  const cancelled = category === 'cancelled';
  const credits = category === 'credits' ? creditFacts(failure) : {};
  const noPrompt = !prompt.trim();
  const buttons = actions.map((action, index) => {
    const disabled = !onRecovery || (NEEDS_PROMPT.has(action) && noPrompt);
    const primary = index === 0 && !cancelled && category !== 'credits';
    return (
      <button
        key={action}
        type="button"
        disabled={disabled}
        title={!disabled ? undefined : NEEDS_PROMPT.has(action) && noPrompt ? tr('thread.failure.noPrompt') : undefined}
        onClick={() => onRecovery?.(HANDED_OVER[action], prompt)}
        className={
          cancelled
            ? 'text-label-md text-primary hover:underline disabled:opacity-50'
            : primary
              ? `${BUTTON} bg-primary text-on-primary`
              : `${BUTTON} border border-outline-variant text-on-surface hover:bg-surface-container-high`
        }
      >
        {tr(`thread.action.${action}`)}
      </button>
    );
  });
  const copy = (!cancelled || developerMode) && (
    <CopyButton text={() => failureDetailsText(failure, category, prompt, locale)} label={tr('thread.failure.copyDetails')} />
  );
  if (cancelled) {
    return (
      <div data-testid="failure-card" data-category={category} role="alert" className="flex flex-wrap items-center gap-2 text-body-sm text-on-surface-variant">
        <Icon name="stop" className="!text-[16px]" />
        <span>{message}</span>
        {buttons}
        {copy}
      </div>
    );
  }
  return (
    <div
      data-testid="failure-card"
      data-category={category}
      role="alert"
      className={`flex flex-col gap-2 rounded-xl border bg-surface-container-low p-3 text-body-sm ${BORDER[category] ?? 'border-error/60'}`}
    >
      <p className="text-on-surface">{message}</p>
      {(credits.balance !== undefined || credits.minimumRequired !== undefined) && (
        <dl data-testid="credits-facts" className="flex gap-4 text-label-md">
          {credits.balance !== undefined && (
            <div className="flex gap-1">
              <dt className="text-on-surface-variant">{tr('thread.failure.credits.balance')}</dt>
              <dd className="font-mono text-on-surface">{formatNumber(locale, credits.balance)}</dd>
            </div>
          )}
          {credits.minimumRequired !== undefined && (
            <div className="flex gap-1">
              <dt className="text-on-surface-variant">{tr('thread.failure.credits.minimum')}</dt>
              <dd className="font-mono text-on-surface">{formatNumber(locale, credits.minimumRequired)}</dd>
            </div>
          )}
        </dl>
      )}
      <div className="flex flex-wrap items-center gap-2">
        {category === 'credits' && (
          <button type="button" onClick={() => openBilling('insufficient_credits')} className={`${BUTTON} bg-primary text-on-primary`}>
            <Icon name="add_card" className="!text-[16px]" />
            {tr('thread.failure.credits.topUp')}
          </button>
        )}
        {buttons}
        <span className="flex-1" />
        {copy}
      </div>
    </div>
  );
}

const statText = (value: unknown) => (typeof value === 'string' || typeof value === 'number' ? String(value) : JSON.stringify(value));

export function ResultSummary({ result }: { result: TaskResult }) {
  const tr = useTranslate();
  const check = text(result.check);
  const statusLine = [result.taskStatus ? tr(`thread.taskStatus.${result.taskStatus}`) : undefined, check].filter(Boolean).join(' · ');
  return (
    <>
      {resultDisplayKind(result) === 'summary' && (
        <div data-testid="result-card" className="flex flex-col gap-1.5 rounded-xl border border-outline-variant/60 bg-surface-container-low p-3">
          <h3 className="text-label-md font-semibold text-on-surface">{result.title}</h3>
          {result.summary && <p className="text-body-sm text-on-surface-variant">{result.summary}</p>}
          {result.stats.length > 0 && (
            <dl className="grid grid-cols-[auto_1fr] gap-x-3 text-body-sm">
              {result.stats.map((stat, index) => (
                <div key={index} className="contents">
                  <dt className="text-on-surface-variant">{isObject(stat) ? statText(stat.label) : ''}</dt>
                  <dd className="text-mono-data font-mono-data text-on-surface">{isObject(stat) ? statText(stat.value) : statText(stat)}</dd>
                </div>
              ))}
            </dl>
          )}
          {result.affectedItems.length > 0 && (
            <div className="flex flex-wrap items-center gap-1 text-label-sm">
              <span className="text-on-surface-variant">{tr('thread.result.affected')}</span>
              {result.affectedItems.map((item, index) => (
                <span key={index} className="rounded-full bg-surface-container-high px-2 py-0.5 text-on-surface-variant">
                  {statText(item)}
                </span>
              ))}
            </div>
          )}
        </div>
      )}
      {statusLine && (
        <p className={`text-label-md ${result.taskStatus === 'needs_check' ? 'text-warning' : 'text-on-surface-variant'}`}>{statusLine}</p>
      )}
    </>
  );
}

export function DeliverySheet({ result, plan, onFollowUp }: { result: TaskResult; plan?: PlanUpdatedEvent; onFollowUp?: FollowUpCallback }) {
  const tr = useTranslate();
  const locale = useLocale();
  const remaining = remainingSteps(result, plan, locale);
  const offersContinue = !!result.canContinue && !!onFollowUp;
  const partial = result.terminalStatus === 'partial';
  if (!partial && remaining.length === 0 && !offersContinue) return null;
  return (
    <div data-testid="delivery-sheet" data-terminal-status={result.terminalStatus} className="flex flex-col gap-2 rounded-xl border border-outline-variant/60 bg-surface-container-low p-3 text-body-sm">
      {partial && (
        <div data-testid="delivery-partial" className="flex items-center gap-1.5 text-warning">
          <Icon name="pending" className="corvi-icon-filled !text-[16px]" />
          <span className="font-medium">{tr('thread.delivery.partial')}</span>
          <span className="text-on-surface-variant">{tr('thread.delivery.partialHint')}</span>
        </div>
      )}
      {remaining.length > 0 && (
        <div data-testid="delivery-remaining">
          <div className="text-label-sm text-on-surface-variant">{tr('thread.delivery.remaining')}</div>
          <ul className="mt-1 flex flex-col gap-0.5">
            {remaining.map((step) => (
              <li key={step.id} className="text-on-surface">
                {step.label} <span className="text-on-surface-variant">· {step.reason}</span>
              </li>
            ))}
          </ul>
        </div>
      )}
      {offersContinue && (
        <div>
          <button type="button" data-testid="delivery-continue" onClick={() => onFollowUp?.(tr('thread.delivery.continue'))} className={`${BUTTON} bg-primary text-on-primary`}>
            <Icon name="play_arrow" className="!text-[16px]" />
            {tr('thread.delivery.continue')}
          </button>
        </div>
      )}
    </div>
  );
}

export function FollowUpChips({ labels, onFollowUp }: { labels: readonly string[]; onFollowUp?: FollowUpCallback }) {
  const tr = useTranslate();
  if (labels.length === 0) return null;
  return (
    <div data-testid="suggestion-chips" role="group" aria-label={tr('thread.suggestions.label')} className="flex flex-wrap gap-1.5">
      {labels.map((label) => (
        <button
          key={label}
          type="button"
          disabled={!onFollowUp}
          onClick={() => onFollowUp?.(label)}
          className="corvi-press inline-flex items-center gap-1 rounded-full border border-outline-variant px-2.5 py-1 text-label-md text-on-surface-variant hover:bg-surface-container-high disabled:opacity-50"
        >
          <Icon name="subdirectory_arrow_right" className="!text-[15px]" />
          {label}
        </button>
      ))}
    </div>
  );
}
