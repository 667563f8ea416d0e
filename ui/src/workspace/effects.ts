// The signed-in workspace's start-up effects: the account's workspace loaded
// (and emptied when someone else signs in), the quick window's shortcut, the
// polls, the quick window's notices, the sidebar's profile, wheel routing and
// the layout diagnostics line.
import { useEffect, useRef, useState } from 'react';
import { sendRendererDiagnostic } from '../boot/diagnostics';
import { onQuickSessionCreated } from '../foundation/commands';
import { t } from '../foundation/locale';
import { PROFILE_UPDATED, getAccessToken, getRefreshToken, readProfile, useAuth } from '../session/store';
import { connectionFor } from '../stores/settings';
import { useWorkspaceStore } from '../stores/workspace';
import { holdsAnotherAccount, leaveAccount, signedInUserId } from '../stores/accountSwitch';
import { workspaceHooks } from '../stores/workspaceState';
import { startModelCatalogRefresh, startRuntimeStatusPoll, startTitlePoll } from './polls';
import { quickShortcutRegistrar } from './quickShortcut';

export function useSignedInUserId(): string | undefined {
  return signedInUserId(useAuth());
}

// Loads the account's workspace; one still holding another account is
// emptied first (the store does so at every sign-out), so nothing of the
// previous one stays on screen.
export function useAccountWorkspace(userId: string | undefined): void {
  useEffect(() => {
    if (userId === undefined) return;
    if (holdsAnotherAccount(userId)) leaveAccount(useWorkspaceStore);
    const store = useWorkspaceStore.getState();
    void store.hydrate().catch(() => {});
    void store.refreshRuntimeStatus().catch(() => {});
  }, [userId]);
}

export function useQuickShortcut(hydrated: boolean): void {
  const shortcut = useWorkspaceStore((state) => state.settings.quickCorviShortcut);
  useEffect(() => {
    if (!hydrated) return;
    void quickShortcutRegistrar.register(shortcut ?? '');
    return () => void quickShortcutRegistrar.release();
  }, [hydrated, shortcut]);
}

export function useWorkspacePolls(hydrated: boolean, signedIn: boolean): void {
  const connected = useWorkspaceStore((state) => state.runtimeStatus.aeConnection === 'connected');
  const backendEnabled = useWorkspaceStore((state) => state.settings.backendEnabled !== false);
  useEffect(() => (hydrated && signedIn ? startModelCatalogRefresh() : undefined), [hydrated, signedIn]);
  useEffect(() => (signedIn ? startRuntimeStatusPoll(connected) : undefined), [signedIn, connected]);
  useEffect(() => (signedIn && backendEnabled ? startTitlePoll() : undefined), [signedIn, backendEnabled]);
}

// The quick window's notices, handed to the store's quick-window protocol.
export function useQuickNotices(signedIn: boolean): void {
  useEffect(() => {
    if (!signedIn) return;
    let stopped = false;
    let unlisten: (() => void) | undefined;
    onQuickSessionCreated((sessionId, info) => workspaceHooks.quickSessionNotice(sessionId, info)).then(
      (stop) => (stopped ? stop() : (unlisten = stop)),
      () => {},
    );
    return () => {
      stopped = true;
      unlisten?.();
    };
  }, [signedIn]);
}

export interface SidebarAccount {
  name: string;
  avatarUrl?: string;
}

type Profile = Record<string, unknown>;
const text = (value: unknown) => (typeof value === 'string' && value ? value : undefined);

export function useSidebarAccount(settingsOpen: boolean): SidebarAccount {
  const auth = useAuth();
  const settings = useWorkspaceStore((state) => state.settings);
  const [profile, setProfile] = useState<Profile>();
  const token = auth.status === 'signedIn' ? auth.session.accessToken : undefined;
  useEffect(() => {
    if (auth.status !== 'signedIn') return;
    let current = true;
    readProfile(connectionFor(settings, { accessToken: getAccessToken(), refreshToken: getRefreshToken() })).then(
      (answer) => current && setProfile(answer && typeof answer === 'object' ? (answer as Profile) : undefined),
      (error: unknown) => {
        if (!current) return;
        setProfile(undefined);
        console.warn('Failed to load Corvi profile for sidebar account', error);
      },
    );
    return () => {
      current = false;
    };
  }, [auth.status, token, settings.backendBaseUrl, settings.installationId, settings.modelId, settingsOpen]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    const updated = (event: Event) => setProfile((event as CustomEvent<Profile>).detail);
    window.addEventListener(PROFILE_UPDATED, updated);
    return () => window.removeEventListener(PROFILE_UPDATED, updated);
  }, []);
  const user = auth.status === 'signedIn' ? auth.user : undefined;
  const name =
    text(profile?.nickname) ?? text(profile?.displayName) ?? text(profile?.email) ?? text(user?.displayName) ?? text(user?.email) ?? t('workspace.account.fallbackName');
  return { name, avatarUrl: text(profile?.avatarUrl) ?? text(user?.avatarUrl) };
}

// In-pixels wheel delta of an event.
const pixels = (event: WheelEvent, element: Element) =>
  event.deltaMode === 1 ? event.deltaY * 16 : event.deltaMode === 2 ? event.deltaY * element.clientHeight : event.deltaY;

function canScroll(area: Element, delta: number): boolean {
  if (area.scrollHeight - area.clientHeight <= 1) return false;
  return delta < 0 ? area.scrollTop > 1 : area.scrollTop + area.clientHeight < area.scrollHeight - 1;
}

// Wheel turns inside popups scroll the popup; over the composer dock they
// scroll the thread, unless a text area there (a plain one or the rich
// editor) can still scroll that way.
export function routeWheel(event: WheelEvent, scrollArea: Element | null, stopFollowing: () => void): void {
  if (!scrollArea || !(event.target instanceof Element)) return;
  const scope = event.target.closest('[data-corvi-wheel-scope]');
  if (scope) {
    event.preventDefault();
    const target = event.target.closest('[data-corvi-popup-scroll]') ?? scope.querySelector('[data-corvi-popup-scroll="primary"]');
    if (target) target.scrollTop += pixels(event, target);
    return;
  }
  if (!event.target.closest('[data-corvi-composer-dock="true"]')) return;
  const area = event.target.closest('textarea, [contenteditable=true]');
  if (area && canScroll(area, event.deltaY)) return;
  event.preventDefault();
  stopFollowing();
  scrollArea.scrollTop += pixels(event, scrollArea);
}

const scrollArea = () => document.querySelector('[data-testid="workspace-scroll"]');

export function useWheelRouting(stopFollowing: () => void): void {
  const stop = useRef(stopFollowing);
  stop.current = stopFollowing;
  useEffect(() => {
    const onWheel = (event: WheelEvent) => routeWheel(event, scrollArea(), () => stop.current());
    window.addEventListener('wheel', onWheel, { capture: true, passive: false });
    return () => window.removeEventListener('wheel', onWheel, { capture: true });
  }, []);
}

export const LAYOUT_DIAGNOSTICS_MS = 2000;

export function layoutDiagnostics(): string {
  const state = useWorkspaceStore.getState();
  const area = scrollArea();
  const dock = document.querySelector('[data-corvi-composer-dock="true"]');
  const raw = getComputedStyle(document.documentElement).getPropertyValue('--corvi-composer-dock-clearance').trim();
  const clearance = raw === '' ? '' : /^-?\d+(\.\d+)?px$/.test(raw) ? raw.slice(0, 24) : 'invalid';
  return JSON.stringify({
    hasActiveSession: Boolean(state.activeSessionId),
    mode: 'live',
    shouldRenderThread: state.state.events.length > 0,
    eventCount: state.state.events.length,
    clientHeight: area ? area.clientHeight : null,
    scrollHeight: area ? area.scrollHeight : null,
    scrollTop: area ? Math.round(area.scrollTop) : null,
    clearance,
    dockHeight: dock ? Math.round(dock.getBoundingClientRect().height) : null,
    innerHeight: window.innerHeight,
  });
}

export function useLayoutDiagnostics(): void {
  useEffect(() => {
    let last = '';
    const send = () => {
      const line = layoutDiagnostics();
      if (line === last) return;
      last = line;
      sendRendererDiagnostic(line);
    };
    send();
    const timer = setInterval(send, LAYOUT_DIAGNOSTICS_MS);
    return () => clearInterval(timer);
  }, []);
}
