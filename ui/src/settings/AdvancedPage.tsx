// The Advanced page: developer mode, the diagnostics export and the reset of
// a few settings; in developer mode also connection checks, tool routing and
// loading, the model's tool list and runtime facts.
import { useCallback, useEffect, useRef, useState } from 'react';
import { INTERFACE_TOOL_DEFINITIONS } from '../agent/tools';
import { copyText } from '../conversation/formats';
import { isObject, type JsonObject } from '../conversation/values';
import { revealInFolder } from '../foundation/commands';
import { t, useTranslate } from '../foundation/locale';
import { exportSystemLogs, getAeCepExtensionStatus, listMcpAgentTools } from '../foundation/native';
import { Icon } from '../primitives/Icon';
import { Select } from '../primitives/Select';
import { Tooltip } from '../primitives/Tooltip';
import type { Settings } from '../stores/settings';
import { useWorkspaceStore } from '../stores/workspace';
import { ConfirmControl, FactRow, SavedText, SettingsGroup, SettingsRow, StatusLine, SwitchRow, useLive, useSavedFlag } from './controls';
import { fullServerCheck } from './fullCheck';
import { failed, IDLE, settingsErrorText, type Status } from './status';

export const RESET_DEFAULTS: Partial<Settings> = {
  autoRenameSessions: true,
  planAutoApproveSeconds: 0,
  developerMode: false,
  tieredAeTools: true,
  aeServerRoot: '',
};

function ExportRow() {
  const translate = useTranslate();
  const live = useLive();
  const [status, setStatus] = useState<Status>(IDLE);
  const [path, setPath] = useState<string>();

  const exportLogs = async function exportLogs(): Promise<void> {
    setStatus({ tone: 'checking', message: translate('settings.advanced.exporting') });
    const { runtimeStatus, settings, activeSessionId } = useWorkspaceStore.getState();
    try {
      const answer = await exportSystemLogs({ runtimeStatus, settings, sessionId: activeSessionId });
      if (!isObject(answer) || answer.ok !== true || typeof answer.path !== 'string' || !answer.path)
        throw new Error(translate('settings.advanced.exportRequiresDesktop'));
      if (!live.current) return;
      setPath(answer.path);
      setStatus({ tone: 'ok', message: translate('settings.advanced.exported') });
    } catch (error) {
      if (live.current) setStatus(failed(translate('settings.advanced.exportFailed'), error, () => void exportLogs()));
    }
  };

  const reveal = async function reveal(): Promise<void> {
    if (!path) return;
    try {
      if (!(await revealInFolder(path))) throw new Error(translate('settings.advanced.exportRequiresDesktop'));
      if (live.current) setStatus({ tone: 'ok', message: translate('settings.advanced.exported') });
    } catch (error) {
      if (live.current) setStatus(failed(translate('settings.advanced.revealFailed'), error, () => void reveal()));
    }
  };

  return (
    <SettingsRow
      name={translate('settings.advanced.exportLogs')}
      description={translate('settings.advanced.exportDescription')}
      control={
        <button
          type="button"
          className="corvi-settings-button"
          disabled={status.tone === 'checking'}
          onClick={() => void exportLogs()}
          data-testid="settings-export-logs"
        >
          {translate('settings.advanced.export')}
        </button>
      }
      error={
        (status.message || path) && (
          <div className="flex flex-col gap-2">
            <StatusLine status={status} />
            {path && (
              <div className="flex items-center gap-2">
                <code className="min-w-0 flex-1 select-text truncate font-mono text-label-sm" data-testid="settings-export-path">
                  {path}
                </code>
                <button type="button" className="corvi-settings-button" onClick={() => void reveal()} data-testid="settings-export-reveal">
                  {translate('sidebar.export.showInFinder')}
                </button>
              </div>
            )}
          </div>
        )
      }
    />
  );
}

interface RuntimeTool {
  name: string;
  displayName?: string;
}

interface RuntimeFacts {
  tools?: { tools: RuntimeTool[]; mcpServerPath?: string; serverRoot?: string; nodePath?: string; cepExtensionPath?: string };
  panel?: { installedVersion?: string; bundledVersion?: string; targetRoot?: string };
}

const optionalText = (value: unknown) => (typeof value === 'string' && value ? value : undefined);

function readTools(answer: JsonObject): NonNullable<RuntimeFacts['tools']> {
  const list = Array.isArray(answer.tools) ? answer.tools : [];
  return {
    tools: list
      .filter(isObject)
      .filter((tool) => typeof tool.name === 'string')
      .map((tool) => ({ name: tool.name as string, displayName: optionalText(tool.displayName) })),
    mcpServerPath: optionalText(answer.mcpServerPath),
    serverRoot: optionalText(answer.serverRoot),
    nodePath: optionalText(answer.nodePath),
    cepExtensionPath: optionalText(answer.cepExtensionPath),
  };
}

function ToolLine({ name, displayName, missing }: RuntimeTool & { missing?: boolean }) {
  const translate = useTranslate();
  return (
    <li>
      <code className="font-mono">{name}</code>
      {(displayName || missing) && ` · ${missing ? translate('settings.advanced.missing') : displayName}`}
    </li>
  );
}

function DeveloperSection() {
  const translate = useTranslate();
  const live = useLive();
  const settings = useWorkspaceStore((state) => state.settings);
  const updateSettings = useWorkspaceStore((state) => state.updateSettings);
  const refreshRuntimeStatus = useWorkspaceStore((state) => state.refreshRuntimeStatus);
  const refreshModelCatalog = useWorkspaceStore((state) => state.refreshModelCatalog);
  const aeConnection = useWorkspaceStore((state) => state.runtimeStatus.aeConnection);
  const [facts, setFacts] = useState<RuntimeFacts>({});
  const [toolsStatus, setToolsStatus] = useState<Status>(IDLE);
  const [checkStatus, setCheckStatus] = useState<Status>(IDLE);
  const [copyStatus, setCopyStatus] = useState<Status>(IDLE);
  const [reloads, setReloads] = useState(0);
  const [listShown, setListShown] = useState(false);
  const [root, setRoot] = useState(settings.aeServerRoot);
  const { saved, showSaved, clearSaved } = useSavedFlag();
  const generation = useRef(0);
  const serverRoot = settings.aeServerRoot;

  useEffect(() => setRoot(serverRoot), [serverRoot]);

  useEffect(() => {
    const mine = ++generation.current;
    const current = () => live.current && mine === generation.current;
    setFacts({});
    setToolsStatus({ tone: 'checking', message: t('settings.advanced.loadingTools') });
    const request = { command: 'list-tools', ...(serverRoot ? { serverRoot } : {}), timeoutSeconds: 20 };
    const problems: string[] = [];
    const read = async <T,>(run: () => Promise<unknown>, keep: (answer: JsonObject) => T, field: keyof RuntimeFacts) => {
      try {
        const answer = await run();
        if (!isObject(answer)) {
          problems.push(t('settings.advanced.toolsRequireDesktop'));
          return;
        }
        if (current()) setFacts((before) => ({ ...before, [field]: keep(answer) }));
      } catch (error) {
        problems.push(settingsErrorText(error));
      }
    };
    void Promise.all([
      read(() => listMcpAgentTools(request), readTools, 'tools'),
      read(getAeCepExtensionStatus, (answer) => ({
        installedVersion: optionalText(answer.installedVersion),
        bundledVersion: optionalText(answer.bundledVersion),
        targetRoot: optionalText(answer.targetRoot),
      }), 'panel'),
    ]).then(() => {
      if (!current()) return;
      setToolsStatus(
        problems.length > 0
          ? { tone: 'error', message: t('settings.advanced.toolsFailed'), detail: problems.join('\n'), retry: () => setReloads((n) => n + 1) }
          : IDLE,
      );
    });
  }, [serverRoot, reloads, live]);

  const refreshRuntime = useCallback(async () => {
    await refreshRuntimeStatus();
    setReloads((n) => n + 1);
  }, [refreshRuntimeStatus]);

  const fullCheck = async function fullCheck(): Promise<void> {
    void refreshRuntime();
    const { settings: now } = useWorkspaceStore.getState();
    if (now.backendEnabled) setCheckStatus({ tone: 'checking', message: translate('settings.models.checking') });
    const result = await fullServerCheck(now);
    if (result.modelsAnswered) void refreshModelCatalog();
    if (!live.current) return;
    setCheckStatus(result.status.tone === 'error' && now.backendEnabled ? { ...result.status, retry: () => void fullCheck() } : result.status);
  };

  const copyId = async function copyId(): Promise<void> {
    try {
      await copyText(settings.installationId);
      if (live.current) setCopyStatus({ tone: 'ok', message: translate('common.copied') });
    } catch (error) {
      if (live.current) setCopyStatus(failed(translate('settings.advanced.copyFailed'), error, () => void copyId()));
    }
  };

  const tools = facts.tools?.tools;
  const mcpCount = tools ? String(tools.length) : '—';
  const unknown = translate('settings.value.unknown');
  const aeState =
    aeConnection === 'connected'
      ? translate('settings.ae.connection.connected')
      : aeConnection === 'checking'
        ? translate('settings.advanced.checking')
        : translate('settings.advanced.offline');
  const panelVersion = facts.panel?.installedVersion ?? facts.panel?.bundledVersion ?? unknown;
  const panelRoot = facts.panel?.targetRoot ?? facts.tools?.cepExtensionPath ?? unknown;

  return (
    <>
      <SettingsGroup title={translate('settings.advanced.connectionChecks')}>
        <SettingsRow
          name={translate('settings.advanced.corviServer')}
          description={
            checkStatus.tone !== 'error' && (
              <span className={checkStatus.tone === 'ok' ? 'text-success' : undefined} data-testid="settings-server-check">
                {checkStatus.message || translate('settings.advanced.notChecked')}
              </span>
            )
          }
          control={
            <button type="button" className="corvi-settings-button" disabled={checkStatus.tone === 'checking'} onClick={() => void fullCheck()} data-testid="settings-full-check">
              {translate('settings.advanced.fullCheck')}
            </button>
          }
          error={checkStatus.tone === 'error' && <StatusLine status={checkStatus} />}
        />
        <SettingsRow
          name={translate('settings.advanced.aeRuntime')}
          description={`${aeState} · ${translate('settings.toolCount', { count: mcpCount })}`}
          control={
            <Tooltip content={translate('settings.advanced.refreshCorvitools')}>
              <button
                type="button"
                className="corvi-settings-button"
                aria-label={translate('settings.advanced.refreshCorvitools')}
                disabled={toolsStatus.tone === 'checking'}
                onClick={() => void refreshRuntime()}
              >
                <Icon name="refresh" className="!text-[16px]" />
              </button>
            </Tooltip>
          }
          error={toolsStatus.message && <StatusLine status={toolsStatus} />}
        />
      </SettingsGroup>
      <SettingsGroup title={translate('settings.advanced.agent')}>
        <SettingsRow
          name={translate('settings.advanced.toolExecution.title')}
          description={translate('settings.advanced.toolExecution.description')}
          control={
            <Select
              label={translate('settings.advanced.toolExecution.title')}
              value={settings.toolExecution === 'webview' ? 'webview' : 'host'}
              options={[
                { value: 'webview', label: 'Webview' },
                { value: 'host', label: 'Host' },
              ]}
              onChange={(value) => updateSettings({ toolExecution: value === 'webview' ? 'webview' : 'host' })}
            />
          }
        />
        <SwitchRow
          title={translate('settings.advanced.tieredTools.title')}
          description={translate('settings.advanced.tieredTools.description')}
          on={settings.tieredAeTools}
          onClick={() => updateSettings({ tieredAeTools: !settings.tieredAeTools })}
        />
        <SettingsRow
          name={translate('settings.advanced.availableTools')}
          description={translate('settings.advanced.toolSummary', { localCount: INTERFACE_TOOL_DEFINITIONS.length, mcpCount })}
          control={
            <button
              type="button"
              className="corvi-settings-button"
              aria-expanded={listShown}
              aria-controls="advanced-tool-list"
              onClick={() => setListShown((shown) => !shown)}
            >
              {translate('settings.advanced.viewTools')}
            </button>
          }
          error={
            listShown && (
              <div id="advanced-tool-list" className="max-h-[256px] overflow-y-auto text-label-sm">
                <h4 className="text-label-md text-on-surface">{translate('settings.advanced.localTools')}</h4>
                <ul>
                  {INTERFACE_TOOL_DEFINITIONS.map((tool) => (
                    <ToolLine key={tool.name} name={tool.name} displayName={tool.displayName} />
                  ))}
                </ul>
                <h4 className="mt-2 text-label-md text-on-surface">{translate('settings.advanced.mcpTools')}</h4>
                {tools ? (
                  <ul data-testid="settings-mcp-tools">
                    {tools.map((tool) => (
                      <ToolLine key={tool.name} {...tool} />
                    ))}
                    {!tools.some((tool) => tool.name === 'find') && <ToolLine name="find" missing />}
                  </ul>
                ) : (
                  <p>{translate('settings.advanced.noMcpTools')}</p>
                )}
              </div>
            )
          }
        />
      </SettingsGroup>
      <SettingsGroup title={translate('settings.advanced.runtime')}>
        <FactRow label={translate('settings.advanced.serverDirectory')} value={facts.tools?.mcpServerPath ?? facts.tools?.serverRoot ?? unknown} />
        <FactRow label={translate('settings.advanced.panelExtension')} value={`${panelVersion} · ${panelRoot}`} />
        <FactRow label="Node" value={facts.tools?.nodePath ?? unknown} />
        <div className="corvi-settings-fact">
          <span className="text-on-surface-variant">{translate('settings.advanced.installationId')}</span>
          <span className="flex min-w-0 items-center gap-1">
            <code className="select-text truncate font-mono">{settings.installationId}</code>
            <Tooltip content={translate('common.copy')}>
              <button type="button" className="corvi-settings-link" aria-label={translate('common.copy')} onClick={() => void copyId()}>
                <Icon name="content_copy" className="!text-[16px]" />
              </button>
            </Tooltip>
          </span>
        </div>
        <div className="px-4 pb-2">
          <StatusLine status={copyStatus} />
        </div>
        <SettingsRow
          name={<label htmlFor="corvi-server-root">{translate('settings.advanced.serverRootOverride')}</label>}
          description={translate('settings.advanced.serverRootDescription')}
          control={
            <>
              <SavedText saved={saved} />
              <input
                id="corvi-server-root"
                className="h-8 w-56 rounded-md border border-outline-variant bg-transparent px-2 font-mono text-label-sm"
                placeholder={translate('settings.advanced.serverRootPlaceholder')}
                value={root}
                onChange={(event) => {
                  setRoot(event.target.value);
                  clearSaved();
                }}
                onBlur={() => {
                  const trimmed = root.trim();
                  setRoot(trimmed);
                  if (trimmed === useWorkspaceStore.getState().settings.aeServerRoot) return;
                  updateSettings({ aeServerRoot: trimmed });
                  showSaved();
                }}
              />
            </>
          }
        />
      </SettingsGroup>
    </>
  );
}

export function AdvancedPage() {
  const translate = useTranslate();
  const developerMode = useWorkspaceStore((state) => state.settings.developerMode);
  const updateSettings = useWorkspaceStore((state) => state.updateSettings);
  return (
    <>
      <div className="corvi-settings-group-box">
        <SwitchRow
          title={translate('settings.advanced.developerMode.title')}
          description={translate('settings.advanced.developerMode.description')}
          on={developerMode}
          onClick={() => updateSettings({ developerMode: !developerMode })}
          testId="settings-developer-mode"
        />
        <ExportRow />
        <SettingsRow
          name={translate('settings.advanced.reset')}
          description={translate('settings.advanced.resetDescription')}
          control={
            <ConfirmControl
              label={translate('settings.advanced.resetAction')}
              onConfirm={() => updateSettings(RESET_DEFAULTS)}
              testId="settings-reset"
            />
          }
        />
      </div>
      {developerMode && <DeveloperSection />}
    </>
  );
}
