// What the settings dialog loads while it is open: the remote app
// configuration, the account profile and the credit balance. Each load drops
// its result once the dialog closed or a newer load of the same kind began.
import { useEffect, useState } from 'react';
import { isObject, type JsonObject } from '../conversation/values';
import { t } from '../foundation/locale';
import { getAppConfig, getCredits } from '../foundation/native';
import { PROFILE_UPDATED, readProfile, useAuthStore } from '../session/store';
import { callWithSession } from '../stores/catalogue';
import { cachedCredits, CREDITS_UPDATED } from '../stores/profileCaches';
import type { Settings } from '../stores/settings';
import { useWorkspaceStore } from '../stores/workspace';
import { failed, type Status } from './status';

// A balance from a credits answer or a profile: a number, or a numeric text.
export function readBalance(answer: unknown): number | undefined {
  if (!isObject(answer)) return undefined;
  for (const holder of [answer.account, answer.credits, answer]) {
    if (!isObject(holder)) continue;
    const value = holder.balance;
    const balance = typeof value === 'string' && value.trim() ? Number(value) : value;
    if (typeof balance === 'number' && Number.isFinite(balance)) return balance;
  }
  return undefined;
}

export interface RemoteConfig {
  config?: JsonObject;
  status: Status;
}

export interface DialogLoads {
  remote: RemoteConfig;
  profile?: JsonObject;
  balance?: number;
}

const useAccessToken = () => useAuthStore((state) => (state.status === 'signedIn' ? state.session.accessToken : undefined));

export function useDialogLoads(open: boolean): DialogLoads {
  const settings = useWorkspaceStore((state) => state.settings);
  const accessToken = useAccessToken();
  const [remote, setRemote] = useState<RemoteConfig>({ status: { tone: 'idle', message: t('settings.remoteConfig.notLoaded') } });
  const [profile, setProfile] = useState<JsonObject>();
  const [balance, setBalance] = useState<number>();
  const { backendBaseUrl, installationId } = settings;
  const current = () => useWorkspaceStore.getState().settings;

  useEffect(() => {
    if (!open) return;
    let stale = false;
    setRemote((before) => ({ ...before, status: { tone: 'checking', message: t('settings.remoteConfig.loading') } }));
    callWithSession(current(), t('settings.remoteConfig.loginRequired'), getAppConfig)
      .then((answer) => {
        if (answer === undefined || answer === null) throw new Error(t('settings.remoteConfig.requiresDesktop'));
        if (!isObject(answer)) throw new Error(t('settings.remoteConfig.invalid'));
        if (!stale) setRemote({ config: answer, status: { tone: 'idle', message: '' } });
      })
      .catch((error: unknown) => {
        if (!stale) setRemote({ status: failed(t('settings.remoteConfig.failed'), error) });
      });
    return () => {
      stale = true;
    };
  }, [open, backendBaseUrl, installationId]);

  useEffect(() => {
    if (!open) return;
    if (!accessToken) {
      setProfile(undefined);
      setBalance(undefined);
      return;
    }
    let stale = false;
    const settingsNow: Settings = current();
    callWithSession(settingsNow, t('settings.profile.loginRequiredLoad'), readProfile)
      .then((answer) => !stale && setProfile(isObject(answer) ? answer : undefined))
      .catch(() => !stale && setProfile(undefined));
    const readCredits = (fresh: boolean) =>
      callWithSession(current(), t('settings.credits.loginRequired'), (config) =>
        fresh ? getCredits(config, { limit: 1 }) : cachedCredits(config),
      )
        .then((answer) => !stale && setBalance(readBalance(answer)))
        .catch(() => !stale && setBalance(undefined));
    void readCredits(false);
    const onProfile = (event: Event) => {
      const detail = (event as CustomEvent).detail;
      if (isObject(detail)) setProfile(detail);
    };
    const onCredits = () => void readCredits(true);
    window.addEventListener(PROFILE_UPDATED, onProfile);
    window.addEventListener(CREDITS_UPDATED, onCredits);
    return () => {
      stale = true;
      window.removeEventListener(PROFILE_UPDATED, onProfile);
      window.removeEventListener(CREDITS_UPDATED, onCredits);
    };
  }, [open, accessToken, backendBaseUrl, installationId]);

  return { remote, profile, balance };
}
