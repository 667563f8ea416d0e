// Developer mode's measurements of the workspace, published on the page as
// `__CORVI_PERF__`: key press to painted input in the composer's editor,
// scrolling of the thread, the moment the editor first takes input, and the
// workspace's render times.
import { useEffect, useLayoutEffect } from 'react';
import { measureFrame, record, resetPendingMeasurements, setMetricsEnabled } from '../stores/perfMetrics';

const EDITOR = '[data-testid="composer-editor"]';
const SCROLL_AREA = '[data-testid="workspace-scroll"]';

const inEditor = (target: EventTarget | null) => target instanceof Element && target.closest(EDITOR) !== null;

// A key that types or deletes: no shortcut chord, one character or an edit key.
const typingKey = (event: KeyboardEvent) =>
  !event.metaKey && !event.ctrlKey && !event.altKey && (event.key.length === 1 || ['Backspace', 'Delete', 'Process'].includes(event.key));

// Whether the editor exists and takes input.
const editorReady = () => {
  const editor = document.querySelector(EDITOR);
  return editor !== null && editor.getAttribute('aria-disabled') !== 'true';
};

let inputReadyRecorded = false;

// Records "startup.input-ready" once per page, when the editor first takes input.
function watchInputReady(): () => void {
  if (inputReadyRecorded) return () => {};
  const check = () => {
    if (inputReadyRecorded || !editorReady()) return false;
    inputReadyRecorded = true;
    record('startup.input-ready', performance.now());
    return true;
  };
  if (check()) return () => {};
  const observer = new MutationObserver(() => check() && observer.disconnect());
  observer.observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['contenteditable', 'aria-disabled'] });
  return () => observer.disconnect();
}

// From the start of a render of the calling view to its changes being in the
// page, as "render.<name>".
export function useRenderTiming(name: string): void {
  const started = performance.now();
  useLayoutEffect(() => record(`render.${name}`, performance.now() - started));
}

export function usePerfMeasurements(developerMode: boolean, hydrated: boolean): void {
  // Before the layout effects that follow it, so the render that switched it
  // on is measured too.
  useLayoutEffect(() => {
    if (!developerMode) return;
    setMetricsEnabled(true);
    let pressedAt: number | undefined;
    const onKeyDown = (event: KeyboardEvent) => {
      if (inEditor(event.target) && typingKey(event)) pressedAt = performance.now();
    };
    const onInput = (event: Event) => {
      if (pressedAt === undefined || !inEditor(event.target)) return;
      measureFrame('input.frame', pressedAt);
      pressedAt = undefined;
    };
    const onKeyUp = () => {
      pressedAt = undefined;
    };
    const onScroll = (event: Event) => {
      if (event.target instanceof Element && event.target.matches(SCROLL_AREA)) measureFrame('scroll.frame', performance.now());
    };
    // The window losing the focus or the page hiding: a frame then says
    // nothing of the work. Listened for in the capture phase, the window also
    // hears every element's blur, which is no interruption.
    const interrupted = (event: Event) => {
      if (event.type === 'blur' && event.target !== event.currentTarget) return;
      pressedAt = undefined;
      resetPendingMeasurements();
    };
    const listeners: [EventTarget, string, (event: never) => void][] = [
      [document, 'keydown', onKeyDown],
      [document, 'input', onInput],
      [document, 'keyup', onKeyUp],
      [document, 'scroll', onScroll],
      [window, 'blur', interrupted],
      [document, 'visibilitychange', interrupted],
    ];
    for (const [target, type, listener] of listeners) target.addEventListener(type, listener as EventListener, true);
    return () => {
      for (const [target, type, listener] of listeners) target.removeEventListener(type, listener as EventListener, true);
      setMetricsEnabled(false);
    };
  }, [developerMode]);

  useEffect(() => (developerMode && hydrated ? watchInputReady() : undefined), [developerMode, hydrated]);
}

// Tests start each case on a fresh page load.
export function forgetInputReady(): void {
  inputReadyRecorded = false;
}
