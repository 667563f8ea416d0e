import { useEffect, useRef, useState } from 'react';
import { copyText } from '../conversation/formats';
import { useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';

type CopyState = 'idle' | 'copying' | 'copied' | 'failed';
const SETTLE_MS = 1400;

// Copies a text (or what a function returns at click time) to the clipboard
// and says how that went for 1.4 s.
export function CopyButton({
  text,
  label,
  compact = false,
  className = '',
}: {
  text: string | (() => string);
  label?: string;
  compact?: boolean;
  className?: string;
}) {
  const tr = useTranslate();
  const [state, setState] = useState<CopyState>('idle');
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const settle = (next: CopyState) => {
    setState(next);
    clearTimeout(timer.current);
    timer.current = setTimeout(() => setState('idle'), SETTLE_MS);
  };
  const copy = () => {
    setState('copying');
    copyText(typeof text === 'function' ? text() : text).then(
      () => settle('copied'),
      () => settle('failed'),
    );
  };
  const shown =
    state === 'copied' ? tr('common.copied') : state === 'failed' ? tr('thread.copy.failed') : (label ?? tr('common.copy'));
  const icon = state === 'copied' ? 'check' : state === 'failed' ? 'error' : 'content_copy';
  return (
    <button
      type="button"
      onClick={copy}
      disabled={state === 'copying'}
      aria-label={shown}
      title={compact ? shown : undefined}
      data-state={state}
      className={`corvi-press inline-flex items-center gap-1 rounded-md px-1.5 py-0.5 text-label-sm text-on-surface-variant hover:bg-surface-container-high hover:text-on-surface disabled:opacity-50 ${className}`}
    >
      <Icon name={icon} className="!text-[15px]" />
      {!compact && <span>{shown}</span>}
    </button>
  );
}
