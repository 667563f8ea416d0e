// The chip of an attachment: a thumbnail that opens the lightbox (images with
// a local copy) or a placeholder, the name, what went wrong, and retry or the
// status ring, and remove. Whether the local copy still exists is asked again
// whenever the attachment cache is cleared.
import { useEffect, useState } from 'react';
import { useTranslate } from '../foundation/locale';
import { ATTACHMENT_CACHE_CLEARED, attachmentLocalCopyExists } from '../foundation/native';
import { Icon } from '../primitives/Icon';
import type { ComposerAttachment } from '../stores/composerDraft';
import { isImage } from '../stores/composer/attachmentLimits';
import { MediaLightbox } from './MediaLightbox';
import { useThumbnail } from './thumbnails';
import { UploadStatus } from './UploadStatus';
import { visibleName } from '../foundation/visibleText';

// False once the host says the local copy is gone.
export function useLocalCopyPresent(localPath: string | undefined): boolean {
  const [present, setPresent] = useState(true);
  useEffect(() => {
    if (!localPath) return;
    let current = true;
    const ask = () =>
      attachmentLocalCopyExists(localPath).then(
        (exists) => current && setPresent(exists !== false),
        () => {},
      );
    void ask();
    window.addEventListener(ATTACHMENT_CACHE_CLEARED, ask);
    return () => {
      current = false;
      window.removeEventListener(ATTACHMENT_CACHE_CLEARED, ask);
    };
  }, [localPath]);
  return present;
}

export interface AttachmentChipProps {
  attachment: ComposerAttachment;
  compact?: boolean;
  onRetry?: (id: string) => void;
  onRemove?: (id: string) => void;
}

function Thumbnail({ attachment, size, onOpen }: { attachment: ComposerAttachment; size: number; onOpen: () => void }) {
  const tr = useTranslate();
  const thumbnail = useThumbnail(attachment.localPath);
  return (
    <button
      type="button"
      className="corvi-press flex shrink-0 items-center justify-center overflow-hidden rounded-md bg-surface-container-high"
      style={{ width: size, height: size }}
      aria-label={tr('thread.media.open')}
      title={tr('thread.media.open')}
      onClick={onOpen}
    >
      {thumbnail.status === 'ready' ? (
        <img src={thumbnail.dataUrl} alt="" className="corvi-media-enter h-full w-full object-cover" />
      ) : (
        <Icon name={thumbnail.status === 'failed' ? 'broken_image' : 'image'} className="text-outline" />
      )}
    </button>
  );
}

export function AttachmentChip({ attachment, compact = false, onRetry, onRemove }: AttachmentChipProps) {
  const tr = useTranslate();
  const [lightbox, setLightbox] = useState(false);
  const present = useLocalCopyPresent(attachment.localPath);
  const gone = Boolean(attachment.localPath) && !present;
  const status = attachment.uploadStatus ?? 'pending';
  const note = gone
    ? tr('composer.attachment.localCopyCleared')
    : (attachment.uploadError ?? (attachment.transparencyRemoved ? tr('composer.attachment.transparencyRemoved') : undefined));
  const tooltip = gone ? tr('composer.attachment.reselect') : (attachment.uploadError ?? attachment.name);
  const size = compact ? 20 : 64;
  const showThumbnail = isImage(attachment) && attachment.localPath && present;
  return (
    <span
      data-attachment-id={attachment.id}
      data-status={status}
      data-testid={compact ? 'attachment-chip-compact' : 'attachment-chip'}
      title={tooltip}
      className={`corvi-chip inline-flex max-w-full items-center gap-2 rounded-lg border border-outline-variant/60 bg-surface-container-low ${
        compact ? 'px-1 py-0.5 align-middle' : 'p-1.5 pr-2'
      }`}
    >
      {showThumbnail ? (
        <Thumbnail attachment={attachment} size={size} onOpen={() => setLightbox(true)} />
      ) : (
        <span
          data-testid="attachment-placeholder"
          className="flex shrink-0 items-center justify-center rounded-md bg-surface-container-high text-outline"
          style={{ width: size, height: size }}
        >
          <Icon name={isImage(attachment) ? 'image' : 'attach_file'} className={compact ? '!text-[14px]' : ''} />
        </span>
      )}
      <span className="flex min-w-0 flex-col">
        <span className="truncate text-label-md text-on-surface">{visibleName(attachment.name)}</span>
        {note && !compact && <span className={`truncate text-body-sm ${attachment.uploadError || gone ? 'text-error' : 'text-on-surface-variant'}`}>{note}</span>}
      </span>
      {status === 'failed' ? (
        <button
          type="button"
          className="corvi-press rounded-md px-1.5 text-label-sm text-primary hover:bg-surface-container-high disabled:opacity-40"
          disabled={!onRetry || (!attachment.localPath && !attachment.capture)}
          onClick={() => onRetry?.(attachment.id)}
        >
          {tr('common.retry')}
        </button>
      ) : (
        <UploadStatus status={status} localPath={attachment.localPath} />
      )}
      <button
        type="button"
        className="corvi-press flex h-6 w-6 shrink-0 items-center justify-center rounded-md text-on-surface-variant hover:bg-surface-container-high disabled:opacity-40"
        aria-label={tr('composer.attachment.removeNamed', { name: attachment.name })}
        title={tr('composer.attachment.remove')}
        disabled={!onRemove}
        onClick={() => onRemove?.(attachment.id)}
      >
        <Icon name="close" className="!text-[16px]" />
      </button>
      {lightbox && attachment.localPath && <MediaLightbox path={attachment.localPath} name={attachment.name} onClose={() => setLightbox(false)} />}
    </span>
  );
}
