// The one modal dialog of every view. Escape and a click on the backdrop ask
// the owner to close; when `open` turns false the panel fades out over the
// fast motion duration before the dialog leaves the document. Of dialogs
// open over one another only the top one dims what lies under it.
import * as Dialog from '@radix-ui/react-dialog';
import { type ReactNode, useEffect, useRef, useState, useSyncExternalStore } from 'react';

// The open dialogs, oldest first.
let openDialogs: readonly symbol[] = [];
const stackListeners = new Set<() => void>();
function setOpenDialogs(next: readonly symbol[]): void {
  openDialogs = next;
  for (const listener of stackListeners) listener();
}
const subscribeToStack = (listener: () => void) => {
  stackListeners.add(listener);
  return () => void stackListeners.delete(listener);
};

// Whether another dialog is open over this one.
function useCovered(open: boolean): boolean {
  const [id] = useState(() => Symbol('dialog'));
  useEffect(() => {
    if (!open) return;
    setOpenDialogs([...openDialogs, id]);
    return () => setOpenDialogs(openDialogs.filter((item) => item !== id));
  }, [open, id]);
  return useSyncExternalStore(subscribeToStack, () => {
    const place = openDialogs.indexOf(id);
    return place >= 0 && place < openDialogs.length - 1;
  });
}

function fastMotionMs(): number {
  const value = getComputedStyle(document.documentElement).getPropertyValue('--motion-fast').trim();
  const seconds = Number.parseFloat(value);
  if (!value || Number.isNaN(seconds)) return 120;
  return value.endsWith('ms') ? seconds : seconds * 1000;
}

export interface ModalProps {
  open?: boolean;
  onClose: () => void;
  titleId: string;
  className?: string;
  testId?: string;
  onExited?: () => void;
  children: ReactNode;
}

export function Modal({ open = true, onClose, titleId, className = '', testId, onExited, children }: ModalProps) {
  const [mounted, setMounted] = useState(open);
  const covered = useCovered(open);
  // What had the focus when the dialog opened gets it back once it leaves.
  const opener = useRef<Element | null>(null);
  const wasOpen = useRef(false);
  if (open && !wasOpen.current) opener.current = document.activeElement;
  wasOpen.current = open;
  useEffect(() => {
    if (open) {
      setMounted(true);
      return;
    }
    // A dialog that was never shown has nothing to fade out.
    if (!mounted) return;
    const timer = setTimeout(() => {
      setMounted(false);
      onExited?.();
    }, fastMotionMs());
    return () => clearTimeout(timer);
  }, [open, mounted, onExited]);

  if (!mounted) return null;
  return (
    <Dialog.Root open onOpenChange={(next) => !next && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="corvi-modal-backdrop" data-open={String(open)} data-covered={covered || undefined} />
        <Dialog.Content
          aria-labelledby={titleId}
          aria-describedby={undefined}
          data-open={String(open)}
          data-testid={testId}
          className="corvi-modal"
          inert={!open}
          // A control that answers Escape itself (an open confirmation)
          // keeps it; everywhere else Escape asks to close.
          onCloseAutoFocus={(event) => {
            event.preventDefault();
            if (opener.current instanceof HTMLElement && opener.current.isConnected) opener.current.focus();
          }}
          onEscapeKeyDown={(event) => {
            if (document.activeElement?.closest('[data-escape-scope]')) event.preventDefault();
          }}
          // The dialog fills the window around its panel: a press there is a
          // press on the backdrop.
          onClick={(event) => event.target === event.currentTarget && onClose()}
        >
          <div className={`corvi-modal-panel ${className}`}>{children}</div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
