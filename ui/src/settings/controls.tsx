// The controls every settings page is built from.
import { type ReactNode, useCallback, useEffect, useId, useRef, useState } from 'react';
import { type LanguagePreference, useLocaleStore, useTranslate } from '../foundation/locale';
import { Collapsible } from '../primitives/Collapsible';
import { Icon } from '../primitives/Icon';
import { RadioGroup, type RadioOption } from '../primitives/RadioGroup';
import { Switch } from '../primitives/Switch';
import { Tooltip } from '../primitives/Tooltip';
import { type ThemePreference, useThemeStore } from '../stores/theme';
import { useWorkspaceStore } from '../stores/workspace';
import type { Status } from './status';

export const SAVED_FLAG_MS = 1500;

export function SettingsGroup({ title, children, testId }: { title: string; children: ReactNode; testId?: string }) {
  const id = useId();
  return (
    <section className="corvi-settings-group" aria-labelledby={id} data-testid={testId}>
      <h3 id={id} className="corvi-settings-group-title">
        {title}
      </h3>
      <div className="corvi-settings-group-box">{children}</div>
    </section>
  );
}

export function SettingsRow({
  name,
  description,
  control,
  error,
  indent,
  testId,
}: {
  name: ReactNode;
  description?: ReactNode;
  control?: ReactNode;
  error?: ReactNode;
  indent?: boolean;
  testId?: string;
}) {
  return (
    <div className="corvi-settings-row-wrap" data-testid={testId}>
      <div className={`corvi-settings-row${indent ? ' corvi-settings-row-indent' : ''}`}>
        <div className="corvi-settings-row-text">
          <div className="corvi-settings-row-name">{name}</div>
          {description && <div className="corvi-settings-row-description">{description}</div>}
        </div>
        {control && <div className="corvi-settings-row-control">{control}</div>}
      </div>
      {error && <div className="corvi-settings-row-error">{error}</div>}
    </div>
  );
}

export function SwitchRow({
  title,
  description,
  on,
  disabled,
  onClick,
  testId,
}: {
  title: string;
  description?: string;
  on: boolean;
  disabled?: boolean;
  onClick: () => void;
  testId?: string;
}) {
  return (
    <SettingsRow
      name={title}
      description={description}
      testId={testId}
      control={<Switch checked={on} onChange={() => onClick()} label={title} disabled={disabled} />}
    />
  );
}

// A status object as a line: nothing without a message; a retry for errors;
// the technical detail in developer mode.
export function StatusLine({ status, onRetry }: { status: Status; onRetry?: () => void }) {
  const translate = useTranslate();
  const developerMode = useWorkspaceStore((state) => state.settings.developerMode);
  const [open, setOpen] = useState(false);
  if (!status.message) return null;
  const retry = status.retry ?? onRetry;
  return (
    <div className="corvi-settings-status" data-tone={status.tone}>
      <div className="flex items-center gap-2">
        <span role={status.tone === 'error' ? 'alert' : 'status'}>{status.message}</span>
        {status.tone === 'error' && retry && (
          <button type="button" className="corvi-settings-link" onClick={retry}>
            {translate('settings.action.retry')}
          </button>
        )}
      </div>
      {developerMode && status.detail && (
        <Collapsible
          open={open}
          onOpenChange={setOpen}
          trigger={
            <button type="button" className="corvi-settings-link" aria-expanded={open}>
              {translate('settings.error.details')}
            </button>
          }
        >
          <pre className="corvi-settings-detail">{status.detail}</pre>
        </Collapsible>
      )}
    </div>
  );
}

// A button that asks once more before it acts. Escape closes the question
// (and stays inside it, so the dialog around stays open); the focus goes
// back to the button.
export function ConfirmControl({
  label,
  onConfirm,
  disabled,
  prompt,
  tone,
  trigger,
  testId,
}: {
  label: string;
  onConfirm: () => Promise<unknown> | void;
  disabled?: boolean;
  prompt?: string;
  tone?: 'danger';
  trigger?: ReactNode;
  testId?: string;
}) {
  const translate = useTranslate();
  const [opened, setOpened] = useState(false);
  const [running, setRunning] = useState(false);
  const triggerRef = useRef<HTMLButtonElement>(null);
  const wasOpened = useRef(false);
  const question = prompt ?? translate('settings.confirm.prompt');

  useEffect(() => {
    if (wasOpened.current && !opened) triggerRef.current?.focus();
    wasOpened.current = opened;
  }, [opened]);

  const confirm = async () => {
    setRunning(true);
    try {
      await onConfirm();
    } catch {
      // The action reports its own failure.
    } finally {
      setRunning(false);
      setOpened(false);
    }
  };

  if (!opened) {
    return (
      <button
        ref={triggerRef}
        type="button"
        className={`corvi-settings-button${tone === 'danger' ? ' corvi-settings-button-danger' : ''}`}
        disabled={disabled}
        onClick={() => setOpened(true)}
        data-testid={testId}
      >
        {trigger ?? label}
      </button>
    );
  }
  return (
    <div
      role="group"
      aria-label={question}
      className="corvi-settings-confirm"
      data-escape-scope={running ? undefined : ''}
      onKeyDown={(event) => {
        if (event.key !== 'Escape' || running) return;
        event.preventDefault();
        event.stopPropagation();
        setOpened(false);
      }}
    >
      <span className="text-on-surface-variant">{question}</span>
      <button type="button" autoFocus className="corvi-settings-link text-error" disabled={running} onClick={confirm}>
        {label}
      </button>
      <span aria-hidden="true">·</span>
      <button type="button" className="corvi-settings-link" disabled={running} onClick={() => setOpened(false)}>
        {translate('common.cancel')}
      </button>
    </div>
  );
}

export function SegmentedChoice<T extends string>(props: {
  label: string;
  options: readonly RadioOption<T>[];
  value: T;
  onChange: (value: T) => void;
  testId?: string;
}) {
  return <RadioGroup {...props} />;
}

// True while the component is shown: an async step keeps its result only then.
export function useLive() {
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  return live;
}

// The "Saved" flag next to a field: on for 1500 ms after each save.
export function useSavedFlag() {
  const [saved, setSaved] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const showSaved = useCallback(() => {
    clearTimeout(timer.current);
    setSaved(true);
    timer.current = setTimeout(() => setSaved(false), SAVED_FLAG_MS);
  }, []);
  const clearSaved = useCallback(() => {
    clearTimeout(timer.current);
    setSaved(false);
  }, []);
  return { saved, showSaved, clearSaved };
}

export function SavedText({ saved }: { saved: boolean }) {
  const translate = useTranslate();
  return saved ? (
    <span role="status" className="text-label-sm text-success">
      {translate('settings.saved')}
    </span>
  ) : null;
}

export function Notice({ children, action }: { children: ReactNode; action?: ReactNode }) {
  return (
    <div role="status" className="corvi-settings-notice">
      <Icon name="info" className="!text-[18px] text-primary" />
      <div className="min-w-0 flex-1">{children}</div>
      {action}
    </div>
  );
}

export function EmptyState({ icon, title, detail }: { icon: string; title: string; detail?: string }) {
  return (
    <div className="corvi-settings-empty">
      <Icon name={icon} className="!text-[32px] opacity-50" />
      <div className="text-label-md text-on-surface">{title}</div>
      {detail && <div className="max-w-[360px] text-body-sm text-on-surface-variant">{detail}</div>}
    </div>
  );
}

export function Card({ children, className = '' }: { children: ReactNode; className?: string }) {
  return <div className={`corvi-settings-card ${className}`}>{children}</div>;
}

export function FactRow({ label, value }: { label: string; value: string }) {
  return (
    <div className="corvi-settings-fact">
      <span className="text-on-surface-variant">{label}</span>
      <Tooltip content={value}>
        <span className="corvi-settings-fact-value" tabIndex={0}>
          {value}
        </span>
      </Tooltip>
    </div>
  );
}

const AVATAR_SIZE = { sm: 32, md: 56, lg: 64 } as const;

export function AccountAvatar({ size, src, label }: { size: keyof typeof AVATAR_SIZE; src?: string; label?: string }) {
  const translate = useTranslate();
  const name = label?.trim() || translate('settings.profile.emailFallback');
  const initial = (label?.trim() || 'Corvi').charAt(0).toUpperCase();
  const px = AVATAR_SIZE[size];
  return (
    <span
      role="img"
      aria-label={translate('settings.avatar.aria', { name })}
      className="corvi-settings-avatar"
      style={{ width: px, height: px, fontSize: px * 0.42 }}
    >
      {src ? <img src={src} alt="" className="h-full w-full object-cover" /> : initial}
    </span>
  );
}

export function LanguageChoice({ testId }: { testId: string }) {
  const translate = useTranslate();
  const preference = useLocaleStore((state) => state.preference);
  const setPreference = useLocaleStore((state) => state.setPreference);
  const options: RadioOption<LanguagePreference>[] = [
    { value: 'system', label: translate('language.system') },
    { value: 'zh-CN', label: translate('language.zh-CN') },
    { value: 'en', label: translate('language.en') },
  ];
  return (
    <SegmentedChoice label={translate('language.label')} options={options} value={preference} onChange={setPreference} testId={testId} />
  );
}

export function AppearanceChoice({ testId = 'settings-appearance' }: { testId?: string }) {
  const translate = useTranslate();
  const preference = useThemeStore((state) => state.preference);
  const setPreference = useThemeStore((state) => state.setPreference);
  const options: RadioOption<ThemePreference>[] = [
    { value: 'system', label: translate('settings.appearance.system'), icon: 'contrast' },
    { value: 'light', label: translate('settings.appearance.light'), icon: 'light_mode' },
    { value: 'dark', label: translate('settings.appearance.dark'), icon: 'dark_mode' },
  ];
  return (
    <SegmentedChoice
      label={translate('settings.appearance.label')}
      options={options}
      value={preference}
      onChange={setPreference}
      testId={testId}
    />
  );
}
