// The After Effects page: whether After Effects is connected, and the Corvi
// panel extension's install, repair and uninstall.
import { useState } from 'react';
import { useOverlayStore } from '../app/overlays';
import { useTranslate } from '../foundation/locale';
import { Collapsible } from '../primitives/Collapsible';
import { Icon } from '../primitives/Icon';
import { useWorkspaceStore } from '../stores/workspace';
import { panelDetailsText, panelMismatch, type PanelState } from './aePanel';
import { ConfirmControl, SettingsGroup, SettingsRow, StatusLine } from './controls';

const text = (value: unknown) => (typeof value === 'string' && value.trim() ? value.trim() : undefined);

export function AfterEffectsPage({ panel }: { panel: PanelState }) {
  const translate = useTranslate();
  const runtime = useWorkspaceStore((state) => state.runtimeStatus);
  const developerMode = useWorkspaceStore((state) => state.settings.developerMode);
  const refreshRuntimeStatus = useWorkspaceStore((state) => state.refreshRuntimeStatus);
  const openOnboarding = useOverlayStore((state) => state.openOnboarding);
  const [detailsOpen, setDetailsOpen] = useState(false);
  const { status, actionStatus } = panel;
  const mismatch = panelMismatch(status);
  const connected = runtime.aeConnection === 'connected' && !mismatch;
  const guideWanted = !connected && !mismatch;
  const busy = actionStatus.tone === 'checking';
  const unknown = translate('settings.value.unknown');
  const aeVersion = text(runtime.aeVersion);
  const projectName = text(runtime.projectName);

  const heading = connected ? `After Effects${aeVersion ? ` ${aeVersion}` : ''}` : translate('settings.ae.connection.offline');
  const line = connected
    ? `${translate('settings.ae.connection.connected')}${projectName ? ` · ${projectName}` : ''}`
    : translate(mismatch ? 'settings.ae.connection.repair' : 'settings.ae.connection.hint');
  const panelLine = !status
    ? translate('settings.ae.cep.notChecked')
    : !status.installed
      ? translate('settings.ae.cep.notInstalled')
      : mismatch
        ? translate('settings.ae.panel.mismatch', {
            installed: status.installedVersion ?? unknown,
            bundled: status.bundledVersion ?? unknown,
          })
        : translate('settings.ae.panel.matched', { version: status.installedVersion ?? unknown });

  return (
    <>
      <div className="corvi-settings-card flex flex-col gap-4" data-testid="settings-ae-connection">
        <div className="flex items-center gap-4">
          <svg
            aria-hidden="true"
            viewBox="0 0 40 40"
            className={`h-10 w-10 flex-none${connected ? '' : ' opacity-40 grayscale'}`}
            data-testid="settings-ae-icon"
          >
            <rect width="40" height="40" rx="8" fill="#00005b" />
            <text x="20" y="26" textAnchor="middle" fontSize="17" fontWeight="600" fill="#9999ff" fontFamily="sans-serif">
              Ae
            </text>
          </svg>
          <div className="min-w-0 flex-1">
            <div className="text-label-md text-on-surface">{heading}</div>
            <div role="status" className={`text-body-sm ${connected ? 'text-success' : 'text-warning'}`}>
              {line}
            </div>
          </div>
          {guideWanted ? (
            <button
              type="button"
              className="button-primary"
              disabled={busy || runtime.aeConnection === 'checking'}
              onClick={() => openOnboarding('ae')}
              data-testid="settings-open-ae-guide"
            >
              {translate('settings.ae.connection.guide')}
            </button>
          ) : (
            <button
              type="button"
              className="corvi-settings-button"
              disabled={busy || runtime.aeConnection === 'checking'}
              onClick={async () => {
                await refreshRuntimeStatus();
                await panel.refresh();
              }}
            >
              {translate('settings.ae.connection.recheck')}
            </button>
          )}
        </div>
        {guideWanted && (
          <ol className="list-decimal space-y-1 pl-5 text-body-sm text-on-surface-variant">
            <li>{translate('settings.ae.connection.step1')}</li>
            <li>{translate('settings.ae.connection.step2')}</li>
            <li>{translate('settings.ae.connection.step3')}</li>
          </ol>
        )}
      </div>
      <SettingsGroup title={translate('settings.ae.panel.group')}>
        <SettingsRow
          testId="settings-ae-panel"
          name={translate('settings.ae.panel.title')}
          description={<span className={status?.installedHealthy ? 'text-success' : 'text-warning'}>{panelLine}</span>}
          control={
            status &&
            !status.installedHealthy && (
              <button type="button" className="button-primary" disabled={busy} onClick={() => void panel.install()} data-testid="settings-ae-install">
                {translate(status.installed ? 'settings.ae.panel.repair' : 'settings.ae.panel.install')}
              </button>
            )
          }
        />
        <SettingsRow
          name={translate('settings.ae.panel.uninstallTitle')}
          description={translate('settings.ae.panel.uninstallHint')}
          control={
            <ConfirmControl
              label={translate('settings.ae.panel.uninstall')}
              prompt={translate('settings.ae.panel.uninstallPrompt')}
              tone="danger"
              disabled={busy || !status?.installed}
              onConfirm={panel.uninstall}
              testId="settings-ae-uninstall"
            />
          }
        />
      </SettingsGroup>
      <StatusLine status={actionStatus} />
      {developerMode && status && (
        <Collapsible
          open={detailsOpen}
          onOpenChange={setDetailsOpen}
          trigger={
            <button type="button" className="corvi-settings-link flex items-center gap-1 self-start">
              <Icon name={detailsOpen ? 'expand_less' : 'expand_more'} className="!text-[16px]" />
              {translate('settings.error.details')}
            </button>
          }
        >
          <pre className="corvi-settings-detail">{panelDetailsText(status)}</pre>
        </Collapsible>
      )}
    </>
  );
}
