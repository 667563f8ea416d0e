// The storyboard in a full-window dialog: the page (or the preview image) with
// zoom and pan, the beat timeline, the palette, the elements, and the folder.
import { type KeyboardEvent, type PointerEvent, type ReactNode, useCallback, useEffect, useId, useRef, useState } from 'react';
import { copyText } from '../../conversation/formats';
import { revealInFolder } from '../../foundation/commands';
import { openStoryboard } from '../../foundation/native/media';
import { Modal } from '../../primitives/Modal';
import {
  beatSeconds,
  clampZoom,
  contentSize,
  copyPath,
  DEFAULT_NATURAL,
  DEFAULT_VIEWPORT,
  ELEMENT_ROLES,
  elementName,
  fitScale,
  isStaged,
  MAX_ZOOM,
  MIN_ZOOM,
  type Size,
  type StoryboardPreview,
  wheelZoom,
  zh,
  ZOOM_STEP,
} from './board';

export interface StoryboardViewerProps {
  open: boolean;
  preview: StoryboardPreview;
  imageSource?: string;
  page?: string;
  loading: boolean;
  version: number;
  statusChip: ReactNode;
  error?: string;
  onClose: () => void;
  onClosed: () => void;
  onPreviewError: () => void;
}

const STATUS_CLEAR_MS = 1800;
const FOCUSABLE = 'button:not([disabled]), [tabindex="0"]';

// Tab and Shift+Tab go round the dialog's controls, wrapping at both ends.
function cycleFocus(event: KeyboardEvent<HTMLElement>): void {
  if (event.key !== 'Tab') return;
  const stops = [...event.currentTarget.querySelectorAll<HTMLElement>(FOCUSABLE)];
  if (stops.length === 0) return;
  event.preventDefault();
  const at = stops.indexOf(document.activeElement as HTMLElement);
  const next = event.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : at === -1 || at === stops.length - 1 ? 0 : at + 1;
  stops[next]!.focus();
}

function useStatusText(): [string | undefined, (text: string) => void] {
  const [text, setText] = useState<string>();
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);
  const show = useCallback((next: string) => {
    clearTimeout(timer.current);
    setText(next);
    timer.current = setTimeout(() => setText(undefined), STATUS_CLEAR_MS);
  }, []);
  return [text, show];
}

function PanelSection({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-2">
      <h3 className="text-label-md font-medium text-on-surface-variant">{title}</h3>
      {children}
    </section>
  );
}

export function StoryboardViewer({ open, preview, imageSource, page, loading, version, statusChip, error, onClose, onClosed, onPreviewError }: StoryboardViewerProps) {
  const titleId = useId();
  const staged = isStaged(preview);
  const viewport = useRef<HTMLDivElement>(null);
  const [natural, setNatural] = useState<Size>(DEFAULT_NATURAL);
  const [viewportSize, setViewportSize] = useState<Size>(DEFAULT_VIEWPORT);
  const [chosenZoom, setChosenZoom] = useState<number>();
  const [imageFailed, setImageFailed] = useState(false);
  const [highlighted, setHighlighted] = useState<number>();
  const [status, showStatus] = useStatusText();
  const fit = fitScale(natural, viewportSize);
  const zoom = chosenZoom ?? fit;
  const zoomRef = useRef(zoom);
  zoomRef.current = zoom;

  useEffect(() => {
    const element = viewport.current;
    if (!element || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => setViewportSize({ width: element.clientWidth, height: element.clientHeight }));
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  // Control or Command with the wheel zooms; a trackpad pinch zooms from where it started.
  useEffect(() => {
    const element = viewport.current;
    if (!element) return;
    const wheel = (event: WheelEvent) => {
      if (!event.ctrlKey && !event.metaKey) return;
      event.preventDefault();
      setChosenZoom(wheelZoom(zoomRef.current, event.deltaY));
    };
    let gestureStart = 1;
    const gestureStarted = (event: Event) => {
      event.preventDefault();
      gestureStart = zoomRef.current;
    };
    const gestureChanged = (event: Event) => {
      event.preventDefault();
      setChosenZoom(clampZoom(gestureStart * ((event as Event & { scale?: number }).scale ?? 1)));
    };
    element.addEventListener('wheel', wheel, { passive: false });
    element.addEventListener('gesturestart', gestureStarted);
    element.addEventListener('gesturechange', gestureChanged);
    return () => {
      element.removeEventListener('wheel', wheel);
      element.removeEventListener('gesturestart', gestureStarted);
      element.removeEventListener('gesturechange', gestureChanged);
    };
  }, []);

  // Touch pinches (two pointers) and drag-to-pan with the primary button.
  const pointers = useRef(new Map<number, { x: number; y: number }>());
  const pinch = useRef<{ distance: number; zoom: number }>(undefined);
  const pan = useRef<{ id: number; x: number; y: number; left: number; top: number }>(undefined);
  const pannable = zoom > fit;
  const distance = () => {
    const [a, b] = [...pointers.current.values()];
    return a && b ? Math.hypot(a.x - b.x, a.y - b.y) : 0;
  };
  const pointerDown = (event: PointerEvent<HTMLDivElement>) => {
    pointers.current.set(event.pointerId, { x: event.clientX, y: event.clientY });
    if (pointers.current.size === 2) {
      pan.current = undefined;
      pinch.current = { distance: distance(), zoom };
      return;
    }
    if (!pannable || event.button !== 0) return;
    const element = event.currentTarget;
    element.setPointerCapture(event.pointerId);
    pan.current = { id: event.pointerId, x: event.clientX, y: event.clientY, left: element.scrollLeft, top: element.scrollTop };
  };
  const pointerMove = (event: PointerEvent<HTMLDivElement>) => {
    if (pointers.current.has(event.pointerId)) pointers.current.set(event.pointerId, { x: event.clientX, y: event.clientY });
    if (pinch.current && pointers.current.size === 2 && pinch.current.distance > 0) {
      setChosenZoom(clampZoom(pinch.current.zoom * (distance() / pinch.current.distance)));
      return;
    }
    const start = pan.current;
    if (!start || start.id !== event.pointerId) return;
    event.currentTarget.scrollLeft = start.left - (event.clientX - start.x);
    event.currentTarget.scrollTop = start.top - (event.clientY - start.y);
  };
  const pointerUp = (event: PointerEvent<HTMLDivElement>) => {
    pointers.current.delete(event.pointerId);
    if (pointers.current.size < 2) pinch.current = undefined;
    if (pan.current?.id === event.pointerId) {
      pan.current = undefined;
      if (event.currentTarget.hasPointerCapture(event.pointerId)) event.currentTarget.releasePointerCapture(event.pointerId);
    }
  };

  const noImage = !staged && (!imageSource || imageFailed);
  useEffect(() => {
    if (!staged && !imageSource) onPreviewError();
  }, [staged, imageSource]);

  const fitToView = () => {
    setChosenZoom(undefined);
    const element = viewport.current;
    if (element) {
      element.scrollLeft = 0;
      element.scrollTop = 0;
    }
  };
  const copy = async (value: string) => {
    try {
      await copyText(value);
      showStatus(zh('thread.storyboard.copied'));
    } catch {
      showStatus(zh('thread.storyboard.copyFailed'));
    }
  };
  const reveal = async () => {
    try {
      if (!(await revealInFolder(preview.directory))) showStatus(zh('thread.storyboard.revealFailed'));
    } catch {
      showStatus(zh('thread.storyboard.revealFailed'));
    }
  };
  const openInBrowser = async () => {
    try {
      await openStoryboard(preview.directory);
    } catch {
      showStatus(zh('thread.storyboard.openFailed'));
    }
  };

  const box = contentSize(natural, zoom);
  const unavailable = <p className="p-6 text-body-md text-on-surface-variant">{zh('thread.storyboard.unavailable')}</p>;
  let content: ReactNode;
  if (staged) {
    content = page ? (
      <iframe
        sandbox=""
        referrerPolicy="no-referrer"
        tabIndex={-1}
        title="分镜板"
        srcDoc={page}
        onError={onPreviewError}
        width={natural.width}
        height={natural.height}
        className="block border-0 bg-white"
        style={{ transform: `scale(${zoom})`, transformOrigin: '0 0' }}
      />
    ) : loading ? (
      <p className="p-6 text-body-md text-on-surface-variant">{zh('thread.storyboard.loading')}</p>
    ) : (
      unavailable
    );
  } else {
    content = noImage ? (
      unavailable
    ) : (
      <img
        src={imageSource}
        alt={zh('thread.storyboard.preview')}
        draggable={false}
        width={natural.width * zoom}
        height={natural.height * zoom}
        onLoad={(event) => {
          const image = event.currentTarget;
          if (image.naturalWidth > 0 && image.naturalHeight > 0) setNatural({ width: image.naturalWidth, height: image.naturalHeight });
        }}
        onError={() => {
          setImageFailed(true);
          onPreviewError();
        }}
        className="block max-w-none select-none"
      />
    );
  }

  const comp = preview.comp;
  const beats = preview.beats ?? [];
  const elements = preview.elements ?? [];
  const button = 'corvi-press rounded-md px-2 py-1 text-label-md text-on-surface hover:bg-surface-container-high disabled:opacity-40';
  return (
    <Modal open={open} onClose={onClose} onExited={onClosed} titleId={titleId} className="corvi-storyboard-viewer" testId="storyboard-viewer">
      <div lang="zh-CN" className="flex h-full min-h-0 flex-col" onKeyDown={cycleFocus}>
        <header className="flex items-center gap-2 border-b border-outline-variant/60 px-4 py-3">
          <h2 id={titleId} className="min-w-0 truncate text-title-md font-medium text-on-surface">
            {preview.title}
          </h2>
          <span className="shrink-0 rounded-full bg-surface-container-high px-2 py-0.5 text-label-sm text-on-surface-variant">v{version}</span>
          {statusChip}
          <span className="flex-1" />
          <button type="button" autoFocus aria-label={zh('thread.media.close')} onClick={onClose} className={`${button} text-title-md`}>
            ×
          </button>
        </header>
        <div className="flex min-h-0 flex-1 flex-col xl:flex-row">
          <div className="flex min-h-0 min-w-0 flex-1 flex-col">
            <div role="group" aria-label={zh('thread.storyboard.zoom')} className="flex items-center gap-1 px-3 py-2">
              <button type="button" onClick={fitToView} className={button}>
                {zh('thread.storyboard.fit')}
              </button>
              <button type="button" onClick={() => setChosenZoom(1)} className={button}>
                100%
              </button>
              <button
                type="button"
                aria-label={zh('thread.media.zoomOut')}
                disabled={zoom <= MIN_ZOOM}
                onClick={() => setChosenZoom(clampZoom(zoom / ZOOM_STEP))}
                className={button}
              >
                −
              </button>
              <span data-testid="storyboard-zoom" className="min-w-12 text-center text-label-md tabular-nums text-on-surface-variant">
                {Math.round(zoom * 100)}%
              </span>
              <button
                type="button"
                aria-label={zh('thread.media.zoomIn')}
                disabled={zoom >= MAX_ZOOM}
                onClick={() => setChosenZoom(clampZoom(zoom * ZOOM_STEP))}
                className={button}
              >
                +
              </button>
            </div>
            <div
              ref={viewport}
              data-testid="storyboard-viewport"
              onPointerDown={pointerDown}
              onPointerMove={pointerMove}
              onPointerUp={pointerUp}
              onPointerCancel={pointerUp}
              className="min-h-[240px] flex-1 overflow-auto bg-surface-container-lowest"
              style={{ cursor: pannable ? 'grab' : undefined, touchAction: pannable ? 'none' : undefined }}
            >
              <div className="grid min-h-full min-w-full place-items-center" style={{ width: box.width, height: box.height }}>
                <div className="overflow-hidden" style={{ width: natural.width * zoom, height: natural.height * zoom }}>
                  {content}
                </div>
              </div>
            </div>
            {error && (
              <p role="alert" className="px-4 py-2 text-body-sm text-error">
                {error}
              </p>
            )}
          </div>
          <aside className="flex max-h-[40%] shrink-0 flex-col gap-5 overflow-y-auto border-t border-outline-variant/60 p-4 xl:max-h-none xl:w-80 xl:border-l xl:border-t-0">
            <PanelSection title={zh('thread.storyboard.beats')}>
              {comp && (
                <div role="img" aria-label={zh('thread.storyboard.timeline')} className="relative h-2 overflow-hidden rounded-full bg-surface-container-high">
                  {beats.map((beat, index) => (
                    <span
                      key={index}
                      data-testid="storyboard-beat-segment"
                      data-highlighted={highlighted === index}
                      className={`absolute inset-y-0 border-r border-surface ${highlighted === index ? 'bg-primary' : 'bg-primary/35'}`}
                      style={{ left: `${(beat.start / comp.durationFrames) * 100}%`, width: `${((beat.end - beat.start) / comp.durationFrames) * 100}%` }}
                    />
                  ))}
                </div>
              )}
              <ol className="flex flex-col gap-1">
                {beats.map((beat, index) => (
                  <li
                    key={index}
                    tabIndex={0}
                    onPointerEnter={() => setHighlighted(index)}
                    onPointerLeave={() => setHighlighted(undefined)}
                    onFocus={() => setHighlighted(index)}
                    onBlur={() => setHighlighted(undefined)}
                    className="rounded-md px-1.5 py-1 text-body-sm text-on-surface outline-none hover:bg-surface-container-high focus-visible:bg-surface-container-high"
                  >
                    {comp && (
                      <span className="mr-2 tabular-nums text-on-surface-variant">
                        {`${beatSeconds(beat.start, comp.fps)}–${beatSeconds(beat.end, comp.fps)} ${zh('thread.storyboard.seconds')}`}
                      </span>
                    )}
                    {beat.action}
                  </li>
                ))}
              </ol>
            </PanelSection>
            <PanelSection title={zh('thread.storyboard.palette')}>
              <ul className="flex flex-col gap-1">
                {(preview.palette ?? []).map((colour, index) => (
                  <li key={`${colour}-${index}`} className="flex items-center gap-2 text-body-sm text-on-surface">
                    <button
                      type="button"
                      aria-label={zh('thread.storyboard.copy', { color: colour })}
                      onClick={() => void copy(colour)}
                      className="corvi-press size-6 rounded-md border border-outline-variant/60"
                      style={{ background: colour }}
                    />
                    <span className="font-mono">{colour}</span>
                  </li>
                ))}
              </ul>
            </PanelSection>
            {elements.length > 0 && (
              <PanelSection title={zh('thread.storyboard.elements')}>
                {ELEMENT_ROLES.map((role) => {
                  const names = elements.filter((element) => element.role === role).map((element) => elementName(element.name));
                  return (
                    <div key={role} className="text-body-sm">
                      <div className="text-on-surface-variant">{`${zh(`thread.storyboard.role.${role}`)} · ${names.length}`}</div>
                      <ul className="flex flex-wrap gap-1 pt-1">
                        {names.map((name, index) => (
                          <li key={index} className="rounded bg-surface-container-high px-1.5 text-on-surface">
                            {name}
                          </li>
                        ))}
                      </ul>
                    </div>
                  );
                })}
              </PanelSection>
            )}
            <div className="flex flex-wrap gap-2">
              <button type="button" onClick={() => void copy(copyPath(preview))} className={`${button} border border-outline-variant/60`}>
                复制路径
              </button>
              <button type="button" onClick={() => void reveal()} className={`${button} border border-outline-variant/60`}>
                {zh('thread.storyboard.reveal')}
              </button>
            </div>
            {status && (
              <p role="status" className="text-body-sm text-on-surface-variant">
                {status}
              </p>
            )}
          </aside>
        </div>
        {staged && (
          <footer className="flex justify-end border-t border-outline-variant/60 px-4 py-3">
            <button type="button" onClick={() => void openInBrowser()} className="button-primary">
              {zh('thread.storyboard.openBrowser')}
            </button>
          </footer>
        )}
      </div>
    </Modal>
  );
}
