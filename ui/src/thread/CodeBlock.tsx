import { memo, useMemo, useState } from 'react';
import { useTranslate } from '../foundation/locale';
import { CopyButton } from './CopyButton';
import { diffCounts, isDiffLanguage, PREVIEW_LINES, shownLines } from './codeLines';
import { highlight } from './highlight';

const DIFF_TINT = {
  added: 'border-success bg-success/10',
  removed: 'border-error bg-error/10',
  other: 'border-transparent',
};

// A code block: header with the language (or diff counts) and a copy
// button, numbered lines, the first `previewLines` until expanded.
export const CodeBlock = memo(function CodeBlock({
  code,
  language,
  className = '',
  maxHeightRem = 20,
  previewLines = PREVIEW_LINES,
  label,
  expandLabel,
}: {
  code: string;
  language?: string;
  className?: string;
  maxHeightRem?: number;
  previewLines?: number | null;
  label?: string;
  expandLabel?: string;
}) {
  const tr = useTranslate();
  const [expanded, setExpanded] = useState(false);
  const lines = useMemo(() => code.split('\n'), [code]);
  const shown = shownLines(lines, previewLines, expanded);
  const diff = isDiffLanguage(language);
  const counts = useMemo(() => (diff ? diffCounts(lines) : undefined), [diff, lines]);
  const highlighted = useMemo(
    () => (diff ? undefined : highlight(shown.join('\n'), language)),
    // `shown` follows from the code, the expansion and the preview size.
    [code, language, expanded, previewLines, diff],
  );
  const collapsible = previewLines !== null && lines.length > previewLines;
  return (
    <div
      className={`corvi-code-block overflow-hidden rounded-lg border border-outline-variant/60 bg-surface-container-lowest ${className}`}
    >
      <div className="flex items-center gap-2 border-b border-outline-variant/40 px-2 py-1 text-label-sm text-on-surface-variant">
        <span data-testid="code-language" className="font-mono">
          {label ?? (language || tr('thread.code.plain'))}
        </span>
        {counts && (
          <span className="font-mono">
            <span className="text-success">+{counts.added}</span> <span className="text-error">−{counts.removed}</span>
          </span>
        )}
        <span className="flex-1" />
        <CopyButton text={code} label={tr('thread.code.copy')} compact />
      </div>
      <div className="flex overflow-auto font-mono text-[12px] leading-[18px]" style={{ maxHeight: `${maxHeightRem}rem` }}>
        <div aria-hidden="true" className="shrink-0 select-none px-2 text-right text-on-surface-variant">
          {shown.map((_, index) => (
            <div key={index}>{index + 1}</div>
          ))}
        </div>
        {diff ? (
          <div className="min-w-0 flex-1 whitespace-pre pr-2">
            {shown.map((line, index) => {
              const kind =
                line.startsWith('+') && !line.startsWith('+++')
                  ? 'added'
                  : line.startsWith('-') && !line.startsWith('---')
                    ? 'removed'
                    : 'other';
              return (
                <div key={index} className={`border-l-2 pl-1 ${DIFF_TINT[kind]}`}>
                  {line || ' '}
                </div>
              );
            })}
          </div>
        ) : (
          <code className="hljs min-w-0 flex-1 whitespace-pre pr-2">{highlighted}</code>
        )}
      </div>
      {collapsible && (
        <button
          type="button"
          aria-expanded={expanded}
          onClick={() => setExpanded((value) => !value)}
          className="w-full border-t border-outline-variant/40 py-1 text-label-sm text-on-surface-variant hover:bg-surface-container-high"
        >
          {expanded ? tr('thread.code.collapse') : (expandLabel ?? tr('thread.code.expand'))}
        </button>
      )}
    </div>
  );
});
