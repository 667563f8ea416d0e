// The global shortcut that shows the quick window. Registering and releasing
// run one after another on one chain; the registrar holds at most one
// accelerator. The framework sends presses of an accelerator to the page of
// the window that registered it, also after that page reloaded, so a page
// listens for presses of the accelerator it holds whether it registered it or
// found it already registered (adopted), and never registers it twice.
import { callFrameworkCommand, isDesktopHost, listenWindowEvent } from '../foundation/commands';
import { showQuickCorvi } from '../foundation/native';

const sameAccelerator = (a: string, b: string) => a.replace(/\s+/g, '').toLowerCase() === b.replace(/\s+/g, '').toLowerCase();

export function createShortcutRegistrar() {
  let chain: Promise<void> = Promise.resolve();
  let held: string | undefined;
  let listening = false;

  const isRegistered = (shortcut: string) => callFrameworkCommand<boolean>('global_shortcut:is_registered', { shortcut });

  const listen = async () => {
    if (listening) return;
    listening = true;
    try {
      await listenWindowEvent<{ shortcut?: unknown; state?: unknown } | null>('global_shortcut:pressed', ({ payload }) => {
        if (!held || (payload?.state !== undefined && payload.state !== 'Pressed')) return;
        if (typeof payload?.shortcut === 'string' && !sameAccelerator(payload.shortcut, held)) return;
        showQuickCorvi().catch((error: unknown) => console.warn('Failed to show Quick Corvi', error));
      });
    } catch (error) {
      listening = false;
      throw error;
    }
  };

  const unregister = async (shortcut: string) => {
    if (await isRegistered(shortcut)) await callFrameworkCommand('global_shortcut:unregister', { shortcut });
  };

  const enqueue = (step: () => Promise<void>) => {
    const next = chain.then(step);
    chain = next.catch(() => {});
    return chain;
  };

  return {
    register(value: string): Promise<void> {
      return enqueue(async () => {
        if (!isDesktopHost()) return;
        const shortcut = value.trim();
        try {
          if (held && held !== shortcut) {
            const previous = held;
            held = undefined;
            await unregister(previous);
          }
          if (!shortcut || held === shortcut) return;
          // Listening and holding come first: a press can arrive the moment
          // the accelerator is grabbed, before its command has answered.
          await listen();
          held = shortcut;
          if (!(await isRegistered(shortcut))) await callFrameworkCommand('global_shortcut:register', { shortcut });
        } catch (error) {
          held = undefined;
          console.warn('Failed to register Quick Corvi shortcut', error);
        }
      });
    },
    release(): Promise<void> {
      return enqueue(async () => {
        if (!held) return;
        const previous = held;
        held = undefined;
        await unregister(previous).catch((error: unknown) => console.warn('Failed to unregister Quick Corvi shortcut', error));
      });
    },
    held: () => held,
  };
}

export type ShortcutRegistrar = ReturnType<typeof createShortcutRegistrar>;

export const quickShortcutRegistrar = createShortcutRegistrar();
