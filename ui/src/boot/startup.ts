// The two page-wide handlers installed before anything renders: every
// uncaught error and unhandled rejection is reported to the native side and,
// while the boot card is still up, shown in it.
import { bootText, showBootFailure } from './bootFailure';
import { reportRendererError } from './diagnostics';

function errorMessage(reason: unknown): string {
  if (!reason) return '';
  if (reason instanceof Error) return reason.message;
  return String(reason);
}

export function installStartupHandlers(target: Window = window): void {
  target.addEventListener('error', (event: ErrorEvent) => {
    reportRendererError('window', event.error ?? event.message);
    showBootFailure(event.message || bootText('unknownError'));
  });
  target.addEventListener('unhandledrejection', (event: PromiseRejectionEvent) => {
    reportRendererError('unhandledrejection', event.reason);
    // A reason that names nothing (missing, null, false, zero, empty) or an
    // error without a message gets the generic sentence.
    showBootFailure(errorMessage(event.reason) || bootText('unhandledRejection'));
  });
}
