// The status ring of an attachment: while it waits or uploads, an estimate
// creeping towards 90 % until the host reports real progress; once uploaded,
// a check mark.
import { useEffect, useState } from 'react';
import { useTranslate } from '../foundation/locale';
import type { UploadStatus as Status } from '../stores/composerDraft';
import { listenUploadProgress } from './uploadProgress';

const START = 0.08;
const CEILING = 0.9;
const STEP_MS = 200;
const RADIUS = 7;
const CIRCUMFERENCE = 2 * Math.PI * RADIUS;

const reducedMotion = () => typeof window.matchMedia === 'function' && window.matchMedia('(prefers-reduced-motion: reduce)').matches;

// The shown fraction: the estimate, replaced for good by the first real progress.
export function useUploadFraction(status: Status, localPath: string | undefined): number {
  const active = status === 'pending' || status === 'uploading';
  const [fraction, setFraction] = useState(() => (reducedMotion() ? CEILING : START));
  const [reported, setReported] = useState(false);
  useEffect(() => {
    if (!active || reported) return;
    if (reducedMotion()) {
      setFraction(CEILING);
      return;
    }
    const timer = setInterval(() => setFraction((shown) => shown + (CEILING - shown) * 0.08), STEP_MS);
    return () => clearInterval(timer);
  }, [active, reported]);
  useEffect(() => {
    if (!active || !localPath) return;
    return listenUploadProgress(localPath, (sent) => {
      setReported(true);
      setFraction(sent);
    });
  }, [active, localPath]);
  return active ? fraction : 1;
}

export function UploadStatus({ status, localPath }: { status: Status; localPath?: string }) {
  const tr = useTranslate();
  const fraction = useUploadFraction(status, localPath);
  return (
    <span role="status" aria-label={tr(`thread.upload.${status}`)} data-state={status} className="corvi-upload-status">
      <svg viewBox="0 0 18 18" width="18" height="18" aria-hidden="true">
        <circle className="corvi-upload-track" cx="9" cy="9" r={RADIUS} />
        <circle
          className="corvi-upload-ring"
          cx="9"
          cy="9"
          r={RADIUS}
          strokeDasharray={CIRCUMFERENCE}
          strokeDashoffset={CIRCUMFERENCE * (1 - fraction)}
        />
        <path className="corvi-upload-check" d="M5.5 9.2l2.3 2.3 4.7-4.9" pathLength={1} />
      </svg>
    </span>
  );
}
