// A local image over the whole window, zoomable in steps of 1, 1.5, 2 and 3.
import { useId, useState } from 'react';
import { useTranslate } from '../foundation/locale';
import { Modal } from '../primitives/Modal';
import { IconButton } from './IconButton';
import { useThumbnail } from './thumbnails';

export const ZOOM_STEPS = [1, 1.5, 2, 3];
export const LIGHTBOX_SIZE = 1024;

export function MediaLightbox({ path, name, onClose }: { path: string; name: string; onClose: () => void }) {
  const tr = useTranslate();
  const titleId = useId();
  const [open, setOpen] = useState(true);
  const [step, setStep] = useState(0);
  const image = useThumbnail(path, LIGHTBOX_SIZE);
  const zoom = (by: number) => setStep((current) => Math.min(ZOOM_STEPS.length - 1, Math.max(0, current + by)));
  const close = () => setOpen(false);
  return (
    <Modal open={open} onClose={close} onExited={onClose} titleId={titleId} testId="media-lightbox" className="corvi-media-lightbox">
      <div
        className="flex max-h-[92vh] max-w-[92vw] flex-col"
        onKeyDown={(event) => {
          if (event.key === '+' || event.key === '=') zoom(1);
          else if (event.key === '-') zoom(-1);
          else return;
          event.preventDefault();
        }}
      >
        <div className="flex items-center gap-1 border-b border-outline-variant/60 px-3 py-1.5">
          <h2 id={titleId} className="min-w-0 flex-1 truncate text-label-md text-on-surface">
            {name}
          </h2>
          <span className="text-mono-data text-on-surface-variant" data-testid="media-lightbox-zoom">
            {ZOOM_STEPS[step]}×
          </span>
          <IconButton icon="zoom_out" label={tr('thread.media.zoomOut')} disabled={step === 0} onClick={() => zoom(-1)} />
          <IconButton icon="zoom_in" label={tr('thread.media.zoomIn')} disabled={step === ZOOM_STEPS.length - 1} onClick={() => zoom(1)} />
          <IconButton icon="close" label={tr('thread.media.close')} onClick={close} />
        </div>
        <div className="min-h-0 overflow-auto" style={{ maxWidth: '92vw', maxHeight: 'calc(92vh - 48px)' }}>
          {image.status === 'ready' ? (
            <img
              src={image.dataUrl}
              alt={name}
              className="corvi-media-enter block max-w-none"
              style={{ width: image.width * ZOOM_STEPS[step]!, height: image.height * ZOOM_STEPS[step]! }}
            />
          ) : image.status === 'failed' ? (
            <p className="p-8 text-body-md text-on-surface-variant">{tr('thread.media.unavailable')}</p>
          ) : (
            <p className="p-8 text-body-md text-on-surface-variant">{tr('common.loading')}</p>
          )}
        </div>
      </div>
    </Modal>
  );
}
