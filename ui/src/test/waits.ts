// Every wait in the interface's tests ends only a hung test: on a busy
// machine a render, a timer or a frame can take seconds where an idle one
// takes milliseconds, so the libraries' one-second defaults would fail sound
// cases. A failed wait still reports the last assertion it saw.
import { vi } from 'vitest';

// Below Vitest's limit of a case, so a wait that runs out says what it waited for.
export const WAIT_LIMIT_MS = 20_000;

const waitFor = vi.waitFor;
vi.waitFor = ((callback, options) =>
  waitFor(callback, { timeout: WAIT_LIMIT_MS, ...(typeof options === 'number' ? { timeout: options } : options) })) as typeof vi.waitFor;

// Testing Library's findBy… queries and waitFor, in the files that render.
if (typeof document !== 'undefined') {
  const { configure } = await import('@testing-library/react');
  configure({ asyncUtilTimeout: WAIT_LIMIT_MS });
}
