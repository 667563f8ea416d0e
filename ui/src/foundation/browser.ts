// Opening links outside the application. The framework's opener is asked
// first; when it fails or hangs, the application's own command gets the time
// left, so a link never waits more than 10 s in all.
import { callCommand, callFrameworkCommand, isDesktopHost } from './commands';
import { t } from './locale';

export const OPEN_TOTAL_MS = 10_000;
export const OPENER_LIMIT_MS = 4_000;

class OpenTimeout extends Error {}

// Waits for `work` at most `ms`; the work itself is not cancelled.
function within<T>(work: () => Promise<T>, ms: number): Promise<T> {
  if (ms <= 0) return Promise.reject(new OpenTimeout());
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new OpenTimeout()), ms);
    work().then(
      (value) => {
        clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        clearTimeout(timer);
        reject(error);
      },
    );
  });
}

export async function openInSystemBrowser(url: string): Promise<boolean> {
  if (!isDesktopHost()) return false;
  const deadline = Date.now() + OPEN_TOTAL_MS;
  let timedOut = false;
  try {
    await within(() => callFrameworkCommand('opener:open_url', { url }), OPENER_LIMIT_MS);
    return true;
  } catch (error) {
    timedOut = error instanceof OpenTimeout;
  }
  try {
    await within(() => callCommand('open_external_url', { url }), deadline - Date.now());
    return true;
  } catch (error) {
    timedOut ||= error instanceof OpenTimeout;
  }
  throw new Error(t(timedOut ? 'errors.browser.timeout' : 'errors.browser.failed'));
}
