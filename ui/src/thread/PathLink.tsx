import { Fragment, useState } from 'react';
import { baseName } from '../conversation/toolTouches';
import { revealInFolder } from '../foundation/commands';
import { useTranslate } from '../foundation/locale';
import { Tooltip } from '../primitives/Tooltip';
import { findPaths, isLocalPath } from './paths';
import { visibleName } from '../foundation/visibleText';

// A local file by its last name; a click shows it in the file manager.
export function PathLink({ path }: { path: string }) {
  const tr = useTranslate();
  const [failed, setFailed] = useState(false);
  const trimmed = path.replace(/[\\/]+$/, '');
  const name = visibleName(trimmed ? baseName(trimmed) : path);
  const reveal = () => {
    setFailed(false);
    revealInFolder(path).then(
      (shown) => setFailed(!shown),
      () => setFailed(true),
    );
  };
  return (
    <span className="inline">
      <Tooltip content={tr('thread.path.reveal', { path: visibleName(path) })}>
        <button
          type="button"
          data-testid="path-link"
          onClick={reveal}
          className="inline break-all text-left font-mono text-[0.92em] text-primary underline-offset-2 hover:underline"
        >
          {name}
        </button>
      </Tooltip>
      {failed && <span className="ml-1 text-label-sm text-error">{tr('thread.media.revealFailed')}</span>}
    </span>
  );
}

const BACKQUOTED = /`([^`\n]+)`/g;

// Plain text in which local paths (backquoted or found in the text) are links.
export function TextWithPathLinks({ text }: { text: string }) {
  const parts: (string | { path: string })[] = [];
  let last = 0;
  const pushText = (segment: string) => {
    let at = 0;
    for (const found of findPaths(segment)) {
      if (found.start > at) parts.push(segment.slice(at, found.start));
      parts.push({ path: found.path });
      at = found.end;
    }
    if (at < segment.length) parts.push(segment.slice(at));
  };
  for (const match of text.matchAll(BACKQUOTED)) {
    if (!isLocalPath(match[1]!)) continue;
    pushText(text.slice(last, match.index));
    parts.push({ path: match[1]! });
    last = match.index! + match[0].length;
  }
  pushText(text.slice(last));
  return (
    <>
      {parts.map((part, index) =>
        typeof part === 'string' ? <Fragment key={index}>{part}</Fragment> : <PathLink key={index} path={part.path} />,
      )}
    </>
  );
}
