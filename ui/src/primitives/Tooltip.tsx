import { autoUpdate, flip, offset, shift, useFloating } from '@floating-ui/react-dom';
import {
  cloneElement,
  type FocusEvent,
  type PointerEvent,
  type ReactElement,
  type ReactNode,
  useEffect,
  useId,
  useRef,
  useState,
} from 'react';
import { createPortal } from 'react-dom';

const OPEN_DELAY_MS = 400;
// Time the pointer has to cross the gap from the trigger onto the hint.
const CLOSE_GRACE_MS = 120;

// The one hint on screen: showing another closes it.
let closeShown: (() => void) | undefined;

type Handler<E> = ((event: E) => void) | undefined;
type TriggerProps = {
  onPointerEnter?: Handler<PointerEvent<HTMLElement>>;
  onPointerLeave?: Handler<PointerEvent<HTMLElement>>;
  onPointerDown?: Handler<PointerEvent<HTMLElement>>;
  onFocus?: Handler<FocusEvent<HTMLElement>>;
  onBlur?: Handler<FocusEvent<HTMLElement>>;
  'aria-describedby'?: string;
};

// A short hint on hover or keyboard focus of its one child. Until it is first
// shown it costs its child four event handlers and nothing else, so a list of
// many triggers mounts as fast as one without hints; the floating hint, with
// its positioning, exists only while shown.
export function Tooltip({ content, children }: { content: ReactNode; children: ReactElement<TriggerProps> }) {
  const [anchor, setAnchor] = useState<HTMLElement>();
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const pressed = useRef(false);
  const id = useId();
  const own = children.props;

  const clearTimer = () => clearTimeout(timer.current);
  // Stable, so the one shown can be told apart.
  const [close] = useState(() => () => {
    clearTimeout(timer.current);
    setAnchor(undefined);
  });
  const show = (element: HTMLElement) => {
    clearTimer();
    if (closeShown !== close) closeShown?.();
    closeShown = close;
    setAnchor(element);
  };
  const later = (action: () => void, ms: number) => {
    clearTimer();
    timer.current = setTimeout(action, ms);
  };
  useEffect(
    () => () => {
      clearTimeout(timer.current);
      if (closeShown === close) closeShown = undefined;
    },
    [close],
  );

  const trigger = cloneElement(children, {
    onPointerEnter: (event: PointerEvent<HTMLElement>) => {
      own.onPointerEnter?.(event);
      if (event.pointerType === 'touch') return;
      const element = event.currentTarget;
      if (anchor) clearTimer();
      else later(() => show(element), OPEN_DELAY_MS);
    },
    onPointerLeave: (event: PointerEvent<HTMLElement>) => {
      own.onPointerLeave?.(event);
      later(close, anchor ? CLOSE_GRACE_MS : 0);
    },
    onPointerDown: (event: PointerEvent<HTMLElement>) => {
      own.onPointerDown?.(event);
      pressed.current = true;
      document.addEventListener('pointerup', () => (pressed.current = false), { once: true });
      close();
    },
    // Focus from the keyboard shows the hint at once; a click's focus does not.
    onFocus: (event: FocusEvent<HTMLElement>) => {
      own.onFocus?.(event);
      if (!pressed.current) show(event.currentTarget);
    },
    onBlur: (event: FocusEvent<HTMLElement>) => {
      own.onBlur?.(event);
      close();
    },
    'aria-describedby': anchor ? [own['aria-describedby'], id].filter(Boolean).join(' ') : own['aria-describedby'],
  });
  return (
    <>
      {trigger}
      {anchor && (
        <Hint id={id} anchor={anchor} onClose={close} onEnter={clearTimer} onLeave={() => later(close, CLOSE_GRACE_MS)}>
          {content}
        </Hint>
      )}
    </>
  );
}

function Hint({
  id,
  anchor,
  onClose,
  onEnter,
  onLeave,
  children,
}: {
  id: string;
  anchor: HTMLElement;
  onClose: () => void;
  onEnter: () => void;
  onLeave: () => void;
  children: ReactNode;
}) {
  const { refs, floatingStyles } = useFloating({
    elements: { reference: anchor },
    placement: 'top',
    strategy: 'fixed',
    transform: false,
    middleware: [offset(6), flip(), shift({ padding: 8 })],
    whileElementsMounted: autoUpdate,
  });
  // Escape dismisses the hint and still reaches the page (a tray or menu the
  // focused trigger sits in closes on the same key).
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [onClose]);
  return createPortal(
    <div
      ref={refs.setFloating}
      id={id}
      role="tooltip"
      style={floatingStyles}
      onPointerEnter={onEnter}
      onPointerLeave={onLeave}
      className="corvi-popover corvi-popover-open z-50 rounded-md bg-inverse-surface px-2 py-1 text-label-sm text-inverse-on-surface shadow-overlay"
    >
      {children}
    </div>,
    document.body,
  );
}
