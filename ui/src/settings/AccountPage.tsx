// The Account page: signed out, a sign-in through Olvane; signed in, the
// avatar and nickname, the Olvane account portal, linking an Olvane identity
// and signing out. The signed-in page is built afresh for each account.
import { type ChangeEvent, useEffect, useRef, useState } from 'react';
import { isObject, type JsonObject } from '../conversation/values';
import { OLVANE_ACCOUNT_PAGE } from '../foundation/buildSettings';
import { t, useTranslate } from '../foundation/locale';
import { patchProfile, uploadProfileAvatar } from '../foundation/native';
import { Tooltip } from '../primitives/Tooltip';
import { applyProfile, beginLogin, commitLogin, getCurrentUser, readProfile, signOut, useAuthStore } from '../session/store';
import { isCancellation, openPortal, startOlvaneSignIn, waitForOlvaneOutcome } from '../signin/olvane';
import { callWithSession, settingsBackendConfig } from '../stores/catalogue';
import { useWorkspaceStore } from '../stores/workspace';
import { avatarRefusal, linkFailureKey } from './accountValues';
import { AccountAvatar, Card, ConfirmControl, SavedText, SettingsGroup, SettingsRow, StatusLine, useLive, useSavedFlag } from './controls';
import { failed, IDLE, type Status } from './status';

const settingsNow = () => useWorkspaceStore.getState().settings;
const checking = (key: string): Status => ({ tone: 'checking', message: t(key) });
const textOf = (value: unknown) => (typeof value === 'string' ? value.trim() : '');
const firstText = (...values: unknown[]) => values.map(textOf).find(Boolean);

// A hand-off to Olvane in the system browser, cancelled when the page goes.
function useHandoff() {
  const abort = useRef<AbortController>(undefined);
  useEffect(() => () => abort.current?.abort(), []);
  return {
    running: () => abort.current !== undefined,
    begin: () => {
      const controller = new AbortController();
      abort.current = controller;
      return controller.signal;
    },
    end: (signal: AbortSignal) => {
      if (abort.current?.signal === signal) abort.current = undefined;
    },
  };
}

function SignInCard() {
  const translate = useTranslate();
  const handoff = useHandoff();
  const live = useLive();
  const [status, setStatus] = useState<Status>(IDLE);

  const signIn = async () => {
    if (handoff.running()) return;
    const signal = handoff.begin();
    setStatus(checking('auth.notice.waitingOlvane'));
    try {
      const captured = await beginLogin();
      const config = settingsBackendConfig(settingsNow());
      const start = await startOlvaneSignIn(config, { signal });
      const outcome = await waitForOlvaneOutcome(config, start, { signal });
      if (outcome.kind === 'unmapped') throw new Error(outcome.message);
      await commitLogin(outcome.session, captured);
      if (live.current) setStatus(IDLE);
    } catch (failure) {
      if (live.current && !isCancellation(failure)) setStatus(failed(t('auth.error.signInFailed'), failure, () => void signIn()));
    } finally {
      handoff.end(signal);
    }
  };

  return (
    <Card className="flex flex-col items-start gap-3">
      <h3 className="text-headline-sm text-on-surface">{translate('settings.account.loginTitle')}</h3>
      <p className="text-body-md text-on-surface-variant">{translate('settings.account.loginDescription')}</p>
      <button
        type="button"
        className="button-primary"
        disabled={status.tone === 'checking'}
        onClick={() => void signIn()}
        data-testid="settings-account-login"
      >
        {translate('settings.account.login')}
      </button>
      <StatusLine status={status} />
    </Card>
  );
}

function SignedInAccount() {
  const translate = useTranslate();
  const live = useLive();
  const handoff = useHandoff();
  const user = useAuthStore((state) => (state.status === 'signedIn' ? state.user : null));
  const accessToken = useAuthStore((state) => (state.status === 'signedIn' ? state.session.accessToken : undefined));
  const { backendBaseUrl, installationId } = useWorkspaceStore((state) => state.settings);
  const [profile, setProfile] = useState<JsonObject>();
  const [nickname, setNickname] = useState('');
  const [uploading, setUploading] = useState(false);
  const [loadStatus, setLoadStatus] = useState<Status>(IDLE);
  const [actionStatus, setActionStatus] = useState<Status>(IDLE);
  const { saved, showSaved, clearSaved } = useSavedFlag();
  const generation = useRef(0);
  const saving = useRef(false);
  const lastAction = useRef<() => void>(() => void load());
  const chooser = useRef<HTMLInputElement>(null);

  const load = async () => {
    const mine = ++generation.current;
    setLoadStatus(IDLE);
    try {
      const answer = await callWithSession(settingsNow(), t('settings.profile.loginRequiredLoad'), readProfile);
      if (answer === undefined || answer === null) throw new Error(t('settings.profile.requiresDesktop'));
      if (!live.current || mine !== generation.current) return;
      const loaded = isObject(answer) ? answer : {};
      setProfile(loaded);
      setNickname(textOf(loaded.nickname));
    } catch (failure) {
      if (live.current && mine === generation.current) setLoadStatus(failed(t('settings.profile.loadFailed'), failure, () => void load()));
    }
  };

  useEffect(() => {
    void load();
    // The profile is read again whenever the connection or the token changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [backendBaseUrl, installationId, accessToken]);

  // A profile answer of a save or an upload: shown, published and flagged as saved.
  const takeProfile = (answer: unknown) => {
    const next = isObject(answer) ? answer : {};
    applyProfile(next);
    if (!live.current) return;
    setProfile(next);
    setNickname(textOf(next.nickname));
    showSaved();
    setActionStatus(IDLE);
  };

  const saveNickname = async () => {
    const wanted = nickname.trim();
    if (!profile || saving.current || wanted === textOf(profile.nickname)) return;
    lastAction.current = () => void saveNickname();
    saving.current = true;
    clearSaved();
    setActionStatus(checking('settings.profile.saving'));
    try {
      const answer = await callWithSession(settingsNow(), t('settings.profile.loginRequiredSave'), (config) =>
        patchProfile(config, { nickname: wanted }),
      );
      if (answer === undefined || answer === null) throw new Error(t('settings.profile.saveRequiresDesktop'));
      takeProfile(answer);
    } catch (failure) {
      if (live.current) setActionStatus(failed(t('settings.profile.saveFailed'), failure));
    } finally {
      saving.current = false;
    }
  };

  const uploadAvatar = async (file: File) => {
    lastAction.current = () => void uploadAvatar(file);
    const refusal = avatarRefusal(file);
    if (refusal) {
      setActionStatus({ tone: 'error', message: t(refusal) });
      return;
    }
    setUploading(true);
    setActionStatus(checking('settings.avatar.uploading'));
    try {
      const bytes = Array.from(new Uint8Array(await file.arrayBuffer()));
      const request = { filename: file.name || 'avatar.png', mimeType: file.type, bytes };
      const answer = await callWithSession(settingsNow(), t('settings.avatar.loginRequired'), (config) =>
        uploadProfileAvatar(config, request),
      );
      if (answer === undefined || answer === null) throw new Error(t('settings.avatar.requiresDesktop'));
      takeProfile(answer);
    } catch (failure) {
      if (live.current) setActionStatus(failed(t('settings.avatar.uploadFailed'), failure));
    } finally {
      if (live.current) setUploading(false);
    }
  };

  const chooseFile = (event: ChangeEvent<HTMLInputElement>) => {
    const file = event.target.files?.[0];
    // Reset, so choosing the same file again counts as a choice.
    event.target.value = '';
    if (file) void uploadAvatar(file);
  };

  const manageAccount = async () => {
    lastAction.current = () => void manageAccount();
    setActionStatus(checking('settings.olvane.opening'));
    try {
      await openPortal(OLVANE_ACCOUNT_PAGE);
      if (live.current) setActionStatus(IDLE);
    } catch (failure) {
      if (live.current) setActionStatus(failed(t('settings.olvane.openFailed'), failure));
    }
  };

  const link = async () => {
    if (handoff.running()) return;
    lastAction.current = () => void link();
    const signal = handoff.begin();
    const gone = () => !live.current || signal.aborted;
    setActionStatus(checking('settings.olvane.linking'));
    try {
      const captured = await beginLogin();
      if (gone()) return;
      const config = settingsBackendConfig(settingsNow());
      const start = await startOlvaneSignIn(config, { claimExistingCorviProfile: true, signal });
      const outcome = await waitForOlvaneOutcome(config, start, { signal });
      if (gone()) return;
      if (outcome.kind === 'unmapped') {
        const key = outcome.reason === 'identity_conflict' ? 'settings.olvane.linkConflict' : 'settings.olvane.linkRetry';
        setActionStatus({ tone: 'error', message: t(key) });
        return;
      }
      if (outcome.session.user?.id !== getCurrentUser()?.id) {
        setActionStatus({ tone: 'error', message: t('settings.olvane.wrongAccount') });
        return;
      }
      await commitLogin(outcome.session, captured);
      if (!gone()) setActionStatus({ tone: 'ok', message: t('settings.olvane.linked') });
    } catch (failure) {
      if (!gone() && !isCancellation(failure)) setActionStatus(failed(t(linkFailureKey(failure)), failure));
    } finally {
      handoff.end(signal);
    }
  };

  const logOut = async () => {
    lastAction.current = () => void logOut();
    try {
      await signOut(settingsBackendConfig(settingsNow()));
    } catch (failure) {
      if (live.current) setActionStatus(failed(t('settings.profile.signOutFailed'), failure));
    }
  };

  const busy = actionStatus.tone === 'checking';
  const name = firstText(profile?.nickname, profile?.displayName, user?.displayName) ?? translate('settings.account.corviUser');
  const email = firstText(profile?.email, user?.email) ?? translate('settings.profile.emailFallback');
  const avatar = firstText(profile?.avatarUrl, user?.avatarUrl);

  return (
    <div className="flex flex-col gap-6">
      <div className="flex items-center gap-4" data-testid="settings-account-header">
        <Tooltip content={translate('settings.profile.changeAvatar')}>
          <button
            type="button"
            className="group relative rounded-full focus-visible:outline focus-visible:outline-2 focus-visible:outline-primary"
            aria-label={translate('settings.profile.changeAvatar')}
            disabled={uploading || busy}
            onClick={() => chooser.current?.click()}
            data-testid="settings-avatar-button"
          >
            <AccountAvatar size="md" src={avatar} label={name} />
            <span
              aria-hidden="true"
              className={`absolute inset-0 grid place-items-center rounded-full bg-black/55 text-label-sm text-white transition-opacity ${
                uploading ? 'opacity-100' : 'opacity-0 group-hover:opacity-100 group-focus-visible:opacity-100'
              }`}
            >
              {uploading ? '...' : translate('settings.profile.editAvatar')}
            </span>
          </button>
        </Tooltip>
        <input
          ref={chooser}
          type="file"
          accept="image/*"
          hidden
          onChange={chooseFile}
          tabIndex={-1}
          aria-hidden="true"
          data-testid="settings-avatar-file"
        />
        <div className="min-w-0">
          <div className="truncate text-headline-sm text-on-surface" data-testid="settings-account-name">
            {name}
          </div>
          <div className="truncate text-body-sm text-on-surface-variant">{email}</div>
        </div>
      </div>
      <SettingsGroup title={translate('settings.profile.heading')}>
        <SettingsRow
          name={<label htmlFor="corvi-settings-nickname">{translate('settings.profile.nickname')}</label>}
          description={translate('settings.profile.nicknameDescription')}
          control={
            <>
              <SavedText saved={saved} />
              <input
                id="corvi-settings-nickname"
                className="h-8 w-[200px] rounded-md border border-outline-variant bg-transparent px-2 text-body-sm text-on-surface"
                value={nickname}
                disabled={!profile || busy || uploading}
                onChange={(event) => {
                  setNickname(event.target.value);
                  clearSaved();
                }}
                onBlur={() => void saveNickname()}
                data-testid="settings-nickname"
              />
            </>
          }
        />
      </SettingsGroup>
      <SettingsGroup title={translate('settings.title.user')}>
        <SettingsRow
          name={translate('settings.olvane.account')}
          description={translate('settings.olvane.description')}
          control={
            <button type="button" className="corvi-settings-button" onClick={() => void manageAccount()} data-testid="settings-olvane-manage">
              {`${translate('settings.olvane.manage')} ↗`}
            </button>
          }
        />
        <SettingsRow
          name={translate('settings.olvane.link')}
          description={translate('settings.olvane.linkDescription')}
          control={<ConfirmControl label={translate('settings.olvane.link')} disabled={busy} onConfirm={link} testId="settings-olvane-link" />}
        />
        <SettingsRow
          name={translate('settings.profile.signOut')}
          description={translate('settings.profile.currentLogin', { email })}
          control={
            <ConfirmControl label={translate('settings.profile.signOut')} tone="danger" onConfirm={logOut} testId="settings-sign-out" />
          }
        />
      </SettingsGroup>
      <div className="flex flex-col gap-1" data-testid="settings-account-status">
        <StatusLine status={loadStatus} onRetry={() => void load()} />
        <StatusLine status={actionStatus} onRetry={() => lastAction.current()} />
      </div>
    </div>
  );
}

export function AccountPage() {
  const userId = useAuthStore((state) =>
    state.status === 'signedIn' && state.session.accessToken ? (state.user?.id ?? '') : undefined,
  );
  return userId === undefined ? <SignInCard /> : <SignedInAccount key={userId} />;
}
