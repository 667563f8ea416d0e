// The settings dialog: a navigation column of nine tabs in three groups (the
// account entry above them) and the chosen page beside it.
import { useEffect, useState } from 'react';
import type { JsonObject } from '../conversation/values';
import { APP_VERSION } from '../foundation/buildSettings';
import { useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import { Modal } from '../primitives/Modal';
import { Tooltip } from '../primitives/Tooltip';
import { useAuthStore } from '../session/store';
import { useWorkspaceStore } from '../stores/workspace';
import { AdvancedPage } from './AdvancedPage';
import { AfterEffectsPage } from './AfterEffectsPage';
import { ArchivePage } from './ArchivePage';
import { AccountPage } from './AccountPage';
import { AccountAvatar } from './controls';
import { profileBalance } from './accountValues';
import { type RemoteConfig, useDialogLoads } from './dialogLoads';
import { GeneralPage } from './GeneralPage';
import { MemoryPage } from './MemoryPage';
import { PluginsPage } from './PluginsPage';
import { SkillsPage } from './SkillsPage';
import { UsagePage } from './UsagePage';
import { type PanelState, usePanelState } from './aePanel';

export const SETTINGS_TABS = ['user', 'usage', 'general', 'ae', 'skills', 'plugins', 'memory', 'archive', 'advanced'] as const;
export type SettingsTab = (typeof SETTINGS_TABS)[number];

const TAB_ICONS: Record<SettingsTab, string> = {
  user: 'person',
  usage: 'toll',
  general: 'tune',
  ae: 'motion_photos_on',
  skills: 'extension',
  plugins: 'deployed_code',
  memory: 'psychology',
  archive: 'inventory_2',
  advanced: 'build',
};

const DESCRIPTIONS: Partial<Record<SettingsTab, string>> = {
  user: 'settings.description.account',
  usage: 'settings.description.usage',
  plugins: 'settings.description.plugins',
  memory: 'settings.description.memory',
  archive: 'settings.description.archive',
};

const NAV_GROUPS: readonly { label: string; tabs: readonly SettingsTab[] }[] = [
  { label: 'settings.nav.usage', tabs: ['usage'] },
  { label: 'settings.nav.preferences', tabs: ['general', 'ae', 'skills', 'plugins', 'memory'] },
  { label: 'settings.nav.management', tabs: ['archive', 'advanced'] },
];

const TITLE_ID = 'corvi-settings-title';

// The tab shown for a requested one: the Account page for anything unknown,
// and for Usage while signed out.
export function effectiveTab(requested: string, signedIn: boolean): SettingsTab {
  const known = (SETTINGS_TABS as readonly string[]).includes(requested) ? (requested as SettingsTab) : 'user';
  return known === 'usage' && !signedIn ? 'user' : known;
}

const firstText = (...values: unknown[]) =>
  values.find((value): value is string => typeof value === 'string' && value.trim() !== '')?.trim();

function AccountEntry({ profile, current, onSelect }: { profile?: JsonObject; current: boolean; onSelect: () => void }) {
  const translate = useTranslate();
  const auth = useAuthStore();
  const signedIn = auth.status === 'signedIn' && Boolean(auth.session.accessToken);
  const user = auth.status === 'signedIn' ? auth.user : null;
  const name =
    firstText(profile?.nickname, profile?.displayName, profile?.email, user?.displayName, user?.email) ??
    translate(signedIn ? 'settings.account.corviUser' : 'settings.account.corviAccount');
  const email = firstText(profile?.email, user?.email) ?? '';
  const avatar = firstText(profile?.avatarUrl, user?.avatarUrl);
  const showEmail = email && email.toLowerCase() !== name.toLowerCase();
  return (
    <button
      type="button"
      className="corvi-settings-account corvi-press"
      aria-current={current ? 'page' : undefined}
      onClick={onSelect}
      data-testid="settings-account-entry"
    >
      <AccountAvatar size="sm" src={avatar} label={name} />
      <span className="min-w-0 flex-1">
        {signedIn ? (
          <>
            <span className="block truncate text-body-md text-on-surface">{name}</span>
            {showEmail && <span className="block truncate text-label-sm text-on-surface-variant">{email}</span>}
          </>
        ) : (
          <span className="block text-body-sm">{translate('settings.account.signInEntry')}</span>
        )}
      </span>
    </button>
  );
}

function Navigation({
  tab,
  signedIn,
  onSelect,
  aeWarning,
  balanceText,
  profile,
  onOpenFeedback,
}: {
  tab: SettingsTab;
  signedIn: boolean;
  onSelect: (tab: SettingsTab) => void;
  aeWarning: boolean;
  balanceText: string;
  profile?: JsonObject;
  onOpenFeedback?: () => void;
}) {
  const translate = useTranslate();
  return (
    <div className="corvi-settings-sidebar">
      <AccountEntry profile={profile} current={tab === 'user'} onSelect={() => onSelect('user')} />
      <nav className="corvi-settings-nav" aria-label={translate('settings.heading')}>
        {NAV_GROUPS.map((group) => {
          const tabs = group.tabs.filter((id) => id !== 'usage' || signedIn);
          if (tabs.length === 0) return null;
          return (
            <div key={group.label} className="corvi-settings-nav-group" role="group" aria-label={translate(group.label)}>
              <div className="corvi-settings-nav-group-title" aria-hidden="true">
                {translate(group.label)}
              </div>
              {tabs.map((id) => (
                <button
                  key={id}
                  type="button"
                  className="corvi-settings-tab corvi-press"
                  aria-current={tab === id ? 'page' : undefined}
                  onClick={() => onSelect(id)}
                  data-testid={`settings-tab-${id}`}
                >
                  <Icon name={TAB_ICONS[id]} className="!text-[18px]" />
                  <span className="min-w-0 flex-1 truncate text-body-md">{translate(`settings.tab.${id}`)}</span>
                  {id === 'ae' && aeWarning && (
                    <Tooltip content={translate('settings.ae.connection.attention')}>
                      <span
                        className="corvi-settings-warning-dot"
                        data-testid="settings-ae-warning"
                        role="img"
                        aria-label={translate('settings.ae.connection.attention')}
                      />
                    </Tooltip>
                  )}
                  {id === 'usage' && <span className="font-mono text-label-sm">{balanceText}</span>}
                </button>
              ))}
            </div>
          );
        })}
      </nav>
      <div className="corvi-settings-nav-footer">
        <span>Corvi {APP_VERSION}</span>
        <span aria-hidden="true">·</span>
        <button
          type="button"
          className="corvi-settings-link"
          aria-label={translate('settings.feedback.open')}
          disabled={!onOpenFeedback}
          onClick={onOpenFeedback}
        >
          {translate('settings.feedback.label')}
        </button>
      </div>
    </div>
  );
}

function Page({ tab, remote, panel, profile }: { tab: SettingsTab; remote: RemoteConfig; panel: PanelState; profile?: JsonObject }) {
  switch (tab) {
    case 'user':
      return <AccountPage />;
    case 'usage':
      return <UsagePage profile={profile} />;
    case 'general':
      return <GeneralPage remote={remote} />;
    case 'ae':
      return <AfterEffectsPage panel={panel} />;
    case 'advanced':
      return <AdvancedPage />;
    case 'skills':
      return <SkillsPage remote={remote} />;
    case 'plugins':
      return <PluginsPage />;
    case 'memory':
      return <MemoryPage />;
    case 'archive':
      return <ArchivePage />;
  }
}

export interface SettingsDialogProps {
  initialTab?: SettingsTab;
  onOpenFeedback?: () => void;
}

export function SettingsDialog({ initialTab = 'general', onOpenFeedback }: SettingsDialogProps = {}) {
  const translate = useTranslate();
  const open = useWorkspaceStore((state) => state.isSettingsOpen);
  const setSettingsOpen = useWorkspaceStore((state) => state.setSettingsOpen);
  const refreshRuntimeStatus = useWorkspaceStore((state) => state.refreshRuntimeStatus);
  const aeConnection = useWorkspaceStore((state) => state.runtimeStatus.aeConnection);
  const signedIn = useAuthStore((state) => state.status === 'signedIn' && Boolean(state.session.accessToken));
  const [selected, setSelected] = useState<string>(initialTab);
  const loads = useDialogLoads(open);
  const panel = usePanelState(open, () => refreshRuntimeStatus());

  useEffect(() => {
    if (open) setSelected(initialTab);
  }, [open, initialTab]);

  const tab = effectiveTab(selected, signedIn);
  const close = () => setSettingsOpen(false);
  const aeWarning = aeConnection === 'disconnected' || (panel.status !== undefined && !panel.status.installedHealthy);
  const balance = loads.balance ?? profileBalance(loads.profile);
  const description = DESCRIPTIONS[tab];

  return (
    <Modal open={open} onClose={close} titleId={TITLE_ID} className="corvi-settings-frame" testId="settings-dialog">
      <Navigation
        tab={tab}
        signedIn={signedIn}
        onSelect={setSelected}
        aeWarning={aeWarning}
        balanceText={balance !== undefined ? String(balance) : '—'}
        profile={loads.profile}
        onOpenFeedback={
          onOpenFeedback &&
          (() => {
            close();
            onOpenFeedback();
          })
        }
      />
      <div className="corvi-settings-main">
        <header className="corvi-settings-header">
          <div className="min-w-0 flex-1">
            <h2 id={TITLE_ID} className="text-headline-sm text-on-surface">
              {translate(`settings.title.${tab}`)}
            </h2>
            {description && <p className="mt-1 text-body-sm text-on-surface-variant">{translate(description)}</p>}
          </div>
          <Tooltip content={translate('settings.close')}>
            <button
              type="button"
              className="corvi-press grid h-8 w-8 place-items-center rounded-lg text-on-surface-variant hover:bg-surface-container-high"
              aria-label={translate('settings.close')}
              onClick={close}
              data-testid="settings-close"
            >
              <Icon name="close" />
            </button>
          </Tooltip>
        </header>
        <div className="corvi-settings-page">
          <div className="corvi-settings-content" key={tab} data-testid={`settings-page-${tab}`}>
            <Page tab={tab} remote={loads.remote} panel={panel} profile={loads.profile} />
          </div>
        </div>
      </div>
    </Modal>
  );
}
