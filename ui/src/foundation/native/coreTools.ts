// Core tool commands answered by the host itself.
import { callCommand } from '../commands';
import { whenHost } from './host';

type Args = Record<string, unknown>;

export const corviCorePathRoots = (context?: Args) =>
  whenHost(() => callCommand('corvi_core_path_roots', context ? { context } : {}));
