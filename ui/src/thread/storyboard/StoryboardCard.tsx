// A storyboard question in the thread: thumbnail, comp facts, palette, stage
// and where it stands among its versions, key shots for style frames, and the
// user's answer once recorded. A click opens the viewer.
import { type KeyboardEvent, type MouseEvent, useEffect, useRef, useState } from 'react';
import { asObject } from '../../conversation/values';
import { loadTexts, textsLoaded } from '../../foundation/locale/texts';
import { readStoryboard } from '../../foundation/native/media';
import { answerText, DETAIL_WORDS, inlineImageAddress, isStaged, metaLine, stageWord, type StoryboardPreview, type StoryboardStatus, zh } from './board';
import { sanitiseStoryboard } from './sanitise';
import { StoryboardViewer } from './StoryboardViewer';

export interface StoryboardCardProps {
  preview: StoryboardPreview;
  version?: number;
  status?: StoryboardStatus;
  answer?: string;
}

interface Page {
  images: Record<string, unknown>;
  document: string;
}

const PALETTE_SHOWN = 6;
const imageAddress = (value: unknown) => (typeof value === 'string' && value.startsWith('data:image/') ? value : undefined);

function StatusChip({ status }: { status: StoryboardStatus }) {
  return (
    <span
      data-testid="storyboard-status"
      data-status={status}
      className={`shrink-0 rounded-full px-2 py-0.5 text-label-sm ${status === 'pending' ? 'bg-primary-container text-on-primary-container' : 'bg-surface-container-high text-on-surface-variant'}`}
    >
      {zh(`thread.storyboard.${status}`)}
    </span>
  );
}

// The card and its viewer speak Chinese whatever the interface's language, so
// the card shows once the Chinese table is in (it loads apart from the page's
// first script); one that does not load leaves the English fallback.
export function StoryboardCard(props: StoryboardCardProps) {
  const [ready, setReady] = useState(() => textsLoaded('zh-CN'));
  useEffect(() => {
    if (ready) return;
    const shown = () => setReady(true);
    loadTexts('zh-CN').then(shown, shown);
  }, [ready]);
  return ready ? <Card {...props} /> : null;
}

function Card({ preview, version = 1, status = 'pending', answer }: StoryboardCardProps) {
  const staged = isStaged(preview);
  const shots = preview.keyShots ?? [];
  const shotPaths = shots.map((shot) => shot.imagePath);
  const [page, setPage] = useState<Page>();
  const [pageFailed, setPageFailed] = useState(false);
  const [reload, setReload] = useState(0);
  const [imageStatus, setImageStatus] = useState<{ source?: string; status: 'loading' | 'ready' | 'error' }>({ status: 'loading' });
  const [viewer, setViewer] = useState({ mounted: false, open: false });
  const head = useRef<HTMLDivElement>(null);

  // Read the staged page again whenever the storyboard changes or the user retries.
  const pageKey = `${preview.directory}\n${preview.planHash}\n${shotPaths.join('\n')}`;
  useEffect(() => {
    if (!staged) return;
    let current = true;
    setPage(undefined);
    setPageFailed(false);
    readStoryboard(preview.directory, shotPaths)
      .then((answer) => {
        const read = asObject(answer);
        const images = asObject(read?.images);
        if (typeof read?.html !== 'string' || !images) throw new Error('The storyboard page could not be read.');
        const document = sanitiseStoryboard({ html: read.html, images });
        if (current) setPage({ images, document });
      })
      .catch(() => current && setPageFailed(true));
    return () => {
      current = false;
    };
  }, [staged, pageKey, reload]);

  // Focus returns to the head once the viewer has gone; the dialog hands
  // focus back on its own a turn after it unmounts, so this waits one more.
  const wasMounted = useRef(false);
  useEffect(() => {
    if (viewer.mounted) wasMounted.current = true;
    if (viewer.mounted || !wasMounted.current) return;
    const timer = setTimeout(() => head.current?.focus(), 0);
    return () => clearTimeout(timer);
  }, [viewer.mounted]);

  const source = (shots[0] && page ? imageAddress(page.images[shots[0].imagePath]) : undefined) ?? inlineImageAddress(preview);
  const image = imageStatus.source === source ? imageStatus.status : source ? 'loading' : 'error';
  const setImage = (next: 'ready' | 'error') => setImageStatus({ source, status: next });

  const openViewer = () => {
    head.current?.focus();
    setViewer({ mounted: true, open: true });
  };
  const cardClick = (event: MouseEvent<HTMLElement>) => {
    // Clicks inside the viewer reach here through the component tree, not the document.
    const target = event.target as Element;
    if (!event.currentTarget.contains(target) || target.closest('button, details, summary, form, input, textarea, select')) return;
    openViewer();
  };
  const headKey = (event: KeyboardEvent<HTMLElement>) => {
    if ((event.key !== 'Enter' && event.key !== ' ') || event.metaKey || event.ctrlKey || event.target !== event.currentTarget) return;
    event.preventDefault();
    openViewer();
  };
  const retry = () => {
    setImageStatus({ status: 'loading' });
    setReload((count) => count + 1);
  };

  const meta = metaLine(preview);
  const detail = preview.stage === 'line-art' && preview.detailLevel ? `详细程度：${DETAIL_WORDS[preview.detailLevel]}` : undefined;
  const chip = <StatusChip status={status} />;
  return (
    <div
      data-testid="storyboard-card"
      data-status={status}
      lang="zh-CN"
      onClick={cardClick}
      className="corvi-storyboard-card flex cursor-pointer flex-col gap-3 rounded-xl border border-outline-variant/60 bg-surface-container-low p-3 text-body-sm"
    >
      <div className="flex gap-3">
        <div className="grid aspect-video w-40 shrink-0 place-items-center overflow-hidden rounded-lg bg-surface-container-high">
          {source && image !== 'error' ? (
            <img
              key={source}
              src={source}
              alt={zh('thread.storyboard.preview')}
              draggable={false}
              onLoad={() => setImage('ready')}
              onError={() => setImage('error')}
              className="size-full object-contain"
            />
          ) : (
            <span className="px-2 text-center text-label-sm text-on-surface-variant">{zh('thread.storyboard.unavailable')}</span>
          )}
        </div>
        <div className="flex min-w-0 flex-1 flex-col gap-1">
          {/* The head: the title, named by the open text and the title so the visible name stays in it. */}
          <div
            ref={head}
            role="button"
            tabIndex={0}
            aria-label={`${zh('thread.storyboard.open')}: ${preview.title}`}
            title={preview.title}
            onKeyDown={headKey}
            className="truncate rounded text-body-md font-medium text-on-surface outline-none focus-visible:ring-2 focus-visible:ring-primary/60"
          >
            {preview.title}
          </div>
          {meta && <div className="text-on-surface-variant">{meta}</div>}
          {detail && <div className="text-on-surface-variant">{detail}</div>}
          {(preview.palette ?? []).length > 0 && (
            <div className="flex gap-1">
              {(preview.palette ?? []).slice(0, PALETTE_SHOWN).map((colour, index) => (
                <span key={`${colour}-${index}`} role="img" aria-label={colour} title={colour} className="size-3.5 rounded-sm border border-outline-variant/60" style={{ background: colour }} />
              ))}
            </div>
          )}
          <div className="flex items-center gap-1.5 text-on-surface-variant">
            <span>{`${stageWord(preview.stage)} ·`}</span>
            {chip}
          </div>
        </div>
      </div>
      {preview.stage === 'styleframe' && shots.length > 0 && (
        <div className="grid gap-3 md:grid-cols-2">
          {shots.map((shot, index) => {
            const shotImage = index > 0 && page ? imageAddress(page.images[shot.imagePath]) : undefined;
            return (
              <section key={shot.imagePath} className="flex flex-col gap-1.5">
                {shotImage && (
                  <img src={shotImage} alt={`关键镜头 ${index + 1}：${shot.description}`} draggable={false} className="aspect-video w-full rounded-lg object-contain" />
                )}
                <p className="text-on-surface">{shot.description}</p>
                {(shot.aeReconstruction ?? []).length > 0 && (
                  <details onKeyDown={(event) => event.stopPropagation()} className="text-on-surface-variant">
                    <summary className="cursor-pointer">AE 还原说明</summary>
                    <ul className="flex flex-col gap-0.5 pt-1">
                      {(shot.aeReconstruction ?? []).map((note, at) => (
                        <li key={at}>
                          <strong className="text-on-surface">{note.effect}</strong>：{note.implementation}
                        </li>
                      ))}
                    </ul>
                  </details>
                )}
              </section>
            );
          })}
        </div>
      )}
      {staged && pageFailed && (
        <div role="alert" className="flex items-center gap-2 text-error">
          <span className="flex-1">{zh('thread.storyboard.previewError')}</span>
          <button type="button" onClick={retry} className="rounded-md border border-outline-variant/60 px-2 py-0.5 text-label-md text-on-surface">
            {zh('thread.storyboard.retry')}
          </button>
        </div>
      )}
      {answer !== undefined && (
        <div data-testid="storyboard-answer" className="text-on-surface-variant">
          {`${zh('thread.userInput.answerLabel')} · ${answerText(answer)}`}
        </div>
      )}
      {viewer.mounted && (
        <StoryboardViewer
          open={viewer.open}
          preview={preview}
          imageSource={source}
          page={pageFailed ? undefined : page?.document}
          loading={staged && !page && !pageFailed}
          version={version}
          statusChip={chip}
          error={(staged && pageFailed) || image === 'error' ? zh('thread.storyboard.previewError') : undefined}
          onClose={() => setViewer((current) => ({ ...current, open: false }))}
          onClosed={() => setViewer({ mounted: false, open: false })}
          onPreviewError={() => (staged ? setPageFailed(true) : setImage('error'))}
        />
      )}
    </div>
  );
}
