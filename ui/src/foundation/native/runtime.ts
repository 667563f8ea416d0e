// Runtime commands and the After Effects panel.
import { callCommand } from '../commands';
import { whenHost } from './host';

type Request = Record<string, unknown>;

export const RUNTIME_STATUS_LIMIT_MS = 10_000;

export const listMcpAgentTools = (request: Request = {}) => whenHost(() => callCommand('list_mcp_agent_tools', { request }));

export function getCorviRuntimeStatus(args: Request = {}): Promise<unknown> {
  return whenHost(
    () =>
      new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error('AE project status timed out')), RUNTIME_STATUS_LIMIT_MS);
        callCommand('get_corvi_runtime_status', args)
          .then(resolve, reject)
          .finally(() => clearTimeout(timer));
      }),
  );
}

export const getAeCepExtensionStatus = () => whenHost(() => callCommand('get_ae_cep_extension_status'));
export const installAeCepExtension = () => whenHost(() => callCommand('install_ae_cep_extension'));
export const uninstallAeCepExtension = () => whenHost(() => callCommand('uninstall_ae_cep_extension'));
export const aeReferenceSnapshot = (request: Request = {}) => whenHost(() => callCommand('ae_reference_snapshot', { request }));
export const aeReferenceLayers = (request: Request) => whenHost(() => callCommand('ae_reference_layers', { request }));
export const cancelAgentRun = (localRunId: string) => whenHost(() => callCommand('cancel_agent_run', { localRunId }));
