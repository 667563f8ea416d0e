// Images in the thread: the image card with its actions, the card of a
// generated image, the reuse strip with "Generate fresh", the card of an image
// being generated, and the frames a call or a turn looked at.
import { useRef, useState } from 'react';
import { copyText } from '../conversation/formats';
import type { ThreadToolRecord, ToolProgress } from '../conversation/model';
import { baseName } from '../conversation/toolTouches';
import { asObject, finite } from '../conversation/values';
import { revealInFolder } from '../foundation/commands';
import { useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import { MediaLightbox } from '../composer/MediaLightbox';
import { useThumbnail } from '../composer/thumbnails';
import { useWorkspaceStore } from '../stores/workspace';
import { dotField, DOT_COLUMNS, type Frame, type FrameContext, type GeneratedImage, progressOf, turnFrames } from './media';
import { useReducedMotion } from './motion';
import { sendTaskPrompt } from './prompts';
import { visibleName } from '../foundation/visibleText';

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

export function focusComposer(): void {
  document.querySelector<HTMLElement>('[data-testid="composer-editor"]')?.focus();
}

// The After Effects mark on the actions that hand work to it.
export function AeLogo({ size = 16 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 16 16" aria-hidden="true" className="shrink-0">
      <rect width="16" height="16" rx="3.5" fill="#00005b" />
      <text x="8" y="11.4" textAnchor="middle" fontSize="8.5" fontWeight="700" fill="#9999ff" fontFamily="Geist Variable, sans-serif">
        Ae
      </text>
    </svg>
  );
}

function ActionButton({ icon, label, onClick, disabled }: { icon: string; label: string; onClick: () => void; disabled?: boolean }) {
  return (
    <button
      type="button"
      aria-label={label}
      title={label}
      disabled={disabled}
      onClick={onClick}
      className="corvi-press flex h-7 w-7 items-center justify-center rounded-md bg-surface-container-high/90 text-on-surface-variant hover:bg-surface-container-highest hover:text-on-surface disabled:opacity-40"
    >
      <Icon name={icon} className="!text-[16px]" />
    </button>
  );
}

export interface ImageCardProps {
  path: string;
  alt?: string;
  thumbnailSize?: number;
  showImport?: boolean;
  frame?: FrameContext;
  className?: string;
}

export function ImageCard({ path, alt, thumbnailSize = 128, showImport = false, frame, className = '' }: ImageCardProps) {
  const tr = useTranslate();
  const image = useThumbnail(path, thumbnailSize);
  const [preview, setPreview] = useState(false);
  const [referencing, setReferencing] = useState(false);
  const [referenceError, setReferenceError] = useState<string>();
  const [revealFailed, setRevealFailed] = useState(false);
  const name = visibleName(alt ?? (baseName(path) || path));
  const height = Math.round(thumbnailSize * 0.66);
  const reference = async () => {
    setReferencing(true);
    setReferenceError(undefined);
    try {
      await useWorkspaceStore.getState().referenceImage(path, frame);
      focusComposer();
    } catch (error) {
      setReferenceError(errorText(error));
    } finally {
      setReferencing(false);
    }
  };
  const reveal = () => {
    setRevealFailed(false);
    revealInFolder(path).then(
      (shown) => setRevealFailed(!shown),
      () => setRevealFailed(true),
    );
  };
  const referenceLabel = tr(frame ? 'reference.action.frame' : 'reference.action.image');
  return (
    <div data-testid="image-card" className={`group relative flex w-fit flex-col gap-1 ${className}`}>
      <button
        type="button"
        aria-label={tr('thread.media.open')}
        title={name}
        onClick={() => setPreview(true)}
        style={{ width: thumbnailSize, height }}
        className="corvi-press flex items-center justify-center overflow-hidden rounded-lg border border-outline-variant/60 bg-surface-container-high"
      >
        {/* No fade-in (corvi-media-enter) for a picture in the thread: once
            one had faded in, the engine went on compositing the thread's whole
            visible area for every frame of the sidebar avatar's motion, about
            two cores for as long as the window stayed idle without a GPU. */}
        {image.status === 'ready' ? (
          <img src={image.dataUrl} alt={name} className="h-full w-full object-contain" />
        ) : image.status === 'failed' ? (
          <span className="px-1 text-center text-label-sm text-on-surface-variant">{tr('thread.media.unavailable')}</span>
        ) : null}
      </button>
      <div className="absolute right-1 top-1 flex gap-0.5 opacity-0 transition-opacity group-focus-within:opacity-100 group-hover:opacity-100">
        <ActionButton icon="add_photo_alternate" label={referenceLabel} disabled={referencing} onClick={() => void reference()} />
        <ActionButton icon="content_copy" label={tr('thread.media.copyPath')} onClick={() => void copyText(path).catch(() => {})} />
        <ActionButton icon="folder_open" label={tr('thread.media.reveal')} onClick={reveal} />
        {showImport && (
          <button
            type="button"
            aria-label={tr('thread.media.importToAe')}
            title={tr('thread.media.importToAe')}
            onClick={() => void sendTaskPrompt('thread.media.importPrompt', path, false)}
            className="corvi-press flex h-7 w-7 items-center justify-center rounded-md bg-primary text-on-primary"
          >
            <Icon name="movie" className="!text-[16px]" />
          </button>
        )}
      </div>
      {referenceError && (
        <p role="alert" className="text-label-sm text-error" style={{ maxWidth: thumbnailSize }}>
          {referenceError}
        </p>
      )}
      {revealFailed && (
        <p role="alert" className="text-label-sm text-error">
          {tr('thread.media.revealFailed')}
        </p>
      )}
      {preview && <MediaLightbox path={path} name={name} onClose={() => setPreview(false)} />}
    </div>
  );
}

function Chip({ children }: { children: React.ReactNode }) {
  return <span className="rounded-full bg-surface-container-high px-2 py-0.5 text-label-sm text-on-surface-variant">{children}</span>;
}

function ReuseNote({ image }: { image: GeneratedImage }) {
  const tr = useTranslate();
  if (!image.reuse) return null;
  const fit = image.reuse.fit;
  return (
    <span data-testid="reuse-note" title={fit !== undefined ? tr('thread.media.reuseFit', { fit }) : undefined} className="text-label-sm text-secondary">
      {image.creditsSaved !== undefined ? tr('thread.media.reusedSaved', { credits: image.creditsSaved }) : tr('thread.media.reused')}
    </span>
  );
}

export function GeneratedImageCard({ image }: { image: GeneratedImage }) {
  const tr = useTranslate();
  return (
    <div data-testid="generated-asset-card" className="flex gap-3 rounded-xl border border-outline-variant/60 bg-surface-container-low p-2.5">
      <ImageCard path={image.path} alt={tr('thread.media.generatedTitle')} thumbnailSize={128} />
      <div className="flex min-w-0 flex-1 flex-col gap-1.5">
        <div className="flex items-center gap-1.5 text-body-sm font-medium text-on-surface">
          <Icon name="auto_awesome" className="corvi-icon-filled !text-[16px] text-primary" />
          {tr('thread.media.generatedTitle')}
        </div>
        <ReuseNote image={image} />
        {image.prompt && <p className="line-clamp-2 text-body-sm text-on-surface-variant">{image.prompt}</p>}
        <div className="flex flex-wrap gap-1">
          {image.width !== undefined && image.height !== undefined && <Chip>{tr('thread.media.dimensions', { width: image.width, height: image.height })}</Chip>}
          {image.quality && <Chip>{image.quality}</Chip>}
          {image.credits !== undefined && <Chip>{tr('thread.media.credits', { credits: image.credits })}</Chip>}
        </div>
        <button
          type="button"
          onClick={() => void sendTaskPrompt('thread.media.importPrompt', image.path, false)}
          className="corvi-press inline-flex w-fit items-center gap-1.5 rounded-md bg-primary px-2.5 py-1 text-label-md text-on-primary"
        >
          <Icon name="movie" className="!text-[16px]" />
          {tr('thread.media.importToAe')}
        </button>
      </div>
    </div>
  );
}

// Beside the row of a generated image that came from the library.
export function ReuseStrip({ callId, image }: { callId: string; image: GeneratedImage }) {
  const tr = useTranslate();
  const inFlight = useRef(false);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState(false);
  if (!image.reuse) return null;
  const request = async () => {
    if (inFlight.current) return;
    inFlight.current = true;
    setBusy(true);
    setFailed(false);
    try {
      await useWorkspaceStore.getState().requestFreshImage(callId);
    } catch {
      setFailed(true);
    } finally {
      inFlight.current = false;
      setBusy(false);
    }
  };
  return (
    <div data-testid="reuse-strip" className="ml-7 flex flex-wrap items-center gap-2">
      <ReuseNote image={image} />
      <button
        type="button"
        disabled={busy || image.freshRequested}
        onClick={() => void request()}
        className="corvi-press rounded-md border border-outline-variant/60 px-2 py-0.5 text-label-sm text-on-surface hover:bg-surface-container-high disabled:opacity-60"
      >
        {tr(image.freshRequested ? 'thread.media.freshRequested' : 'thread.media.generateFresh')}
      </button>
      {failed && (
        <span role="alert" className="text-label-sm text-error">
          {tr('thread.media.freshFailed')}
        </span>
      )}
    </div>
  );
}

export function GeneratingCard({ progress }: { progress?: ToolProgress }) {
  const tr = useTranslate();
  const reduced = useReducedMotion();
  const p = progressOf(progress?.progress);
  const percent = Math.round(p * 100);
  const phase = progress?.phase || 'generating';
  const meta = asObject(progress?.meta);
  const width = finite(meta?.width);
  const height = finite(meta?.height);
  const dots = dotField(p);
  return (
    <div data-testid="generating-image-card" data-phase={phase} data-progress={percent} className="flex flex-col gap-1.5">
      <div className="relative aspect-[4/3] w-full max-w-[280px] rounded-lg bg-surface-container-high p-3">
        <div className="grid h-full w-full place-items-center" style={{ gridTemplateColumns: `repeat(${DOT_COLUMNS}, 1fr)` }} aria-hidden="true">
          {dots.map((dot, index) => (
            <span
              key={index}
              data-dot={dot.filled ? 'filled' : 'empty'}
              className={`size-1.5 rounded-full ${dot.filled ? 'bg-primary' : 'border border-primary'} ${dot.pulsing && !reduced ? 'animate-[pulse-soft_var(--motion-indicator-cycle,1.6s)_ease-in-out_infinite]' : ''}`}
              style={{ opacity: dot.opacity }}
            />
          ))}
        </div>
        {width !== undefined && height !== undefined && (
          <span data-testid="generating-image-dimensions" className="absolute right-2 top-2 rounded bg-surface-container-highest px-1 text-label-sm text-on-surface-variant">
            {width} × {height}
          </span>
        )}
        <span data-testid="generating-image-percent" className="absolute bottom-2 left-2 rounded bg-surface-container-highest px-1 font-mono text-label-sm text-on-surface">
          {percent}%
        </span>
      </div>
      <span data-testid="generating-image-phase" className="text-body-sm text-on-surface-variant">
        {tr(phase === 'queued' ? 'thread.generating.queued' : phase === 'downloading' ? 'thread.generating.downloading' : 'thread.generating.generating')}
      </span>
    </div>
  );
}

function FrameCards({ frames, size, importable }: { frames: readonly Frame[]; size: number; importable: (frame: Frame) => boolean }) {
  const tr = useTranslate();
  return (
    <>
      {frames.map((frame, index) => (
        <ImageCard
          key={frame.key}
          path={frame.path}
          alt={tr('thread.media.frameAlt', { index: index + 1 })}
          thumbnailSize={size}
          frame={frame.context}
          showImport={importable(frame)}
        />
      ))}
    </>
  );
}

// The frames of one call, under its details.
export function ToolFrames({ frames }: { frames: readonly Frame[] }) {
  if (frames.length === 0) return null;
  return (
    <div data-testid="tool-frames" className="flex flex-wrap gap-2">
      <FrameCards frames={frames} size={112} importable={(frame) => frame.origin === 'view_frames' || frame.origin === 'view_image'} />
    </div>
  );
}

// The frames a finished turn looked at.
export function FrameStrip({ tools }: { tools: readonly ThreadToolRecord[] }) {
  const tr = useTranslate();
  const frames = turnFrames(tools);
  if (frames.length === 0) return null;
  return (
    <div data-testid="frame-strip" className="flex flex-col gap-1.5">
      <div className="flex items-center gap-1.5 text-body-sm text-on-surface-variant">
        <Icon name="photo_library" className="!text-[16px]" />
        {tr('thread.media.frames')}
      </div>
      <div className="flex flex-wrap gap-2">
        <FrameCards frames={frames} size={96} importable={() => false} />
      </div>
    </div>
  );
}
