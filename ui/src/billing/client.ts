// `BillingClient`: the one way the interface reads credits and orders and
// buys credits. Each call is made with the signed-in session; an
// authentication failure refreshes the session once and repeats the call once.
// Outside the desktop application every call fails as "desktop_required".
import { isObject } from '../conversation/values';
import { openInSystemBrowser } from '../foundation/browser';
import type { BackendCommandConfig } from '../foundation/connection';
import {
  createBillingOrder,
  getBillingOrder,
  getBillingPackages,
  getCredits,
  listBillingOrders,
} from '../foundation/native';
import { callBackendWithAuth } from '../stores/catalogue';
import { dispatchCreditsUpdated, refreshProfileCaches } from '../stores/profileCaches';
import { connectionFor } from '../stores/settings';
import { useWorkspaceStore } from '../stores/workspace';
import { getAccessToken, getRefreshToken } from '../session/store';
import { DesktopRequiredError } from './values';

export const ORDER_LIST_PAGE = 20;

// A billing call under the sign-in session (one refresh and one retry on an authorisation failure).
function withSession<T>(call: (config: BackendCommandConfig) => Promise<T | undefined>): Promise<T> {
  return callBackendWithAuth(useWorkspaceStore.getState().settings, async (config) => {
    const answer = await call(config);
    if (answer === undefined) throw new DesktopRequiredError();
    return answer;
  });
}

const orderOf = (answer: unknown) => (isObject(answer) ? answer.order : undefined);

export const billingClient = {
  getPackages: () => withSession(getBillingPackages),
  createOrder: async (request: Record<string, unknown>) => orderOf(await withSession((config) => createBillingOrder(config, request))),
  getOrder: async (orderId: string) => orderOf(await withSession((config) => getBillingOrder(config, orderId))),
  listOrders: async (limit = ORDER_LIST_PAGE): Promise<unknown[]> => {
    const answer = await withSession((config) => listBillingOrders(config, { limit }));
    return isObject(answer) && Array.isArray(answer.orders) ? answer.orders : [];
  },
  getCredits: (request: Record<string, unknown> = {}) => withSession((config) => getCredits(config, request)),
  openPayUrl: (url: string) => openInSystemBrowser(url),
};

export type BillingClient = typeof billingClient;

// Tells every credit display that the balance changed: the credit and
// readiness caches are read anew and the page event carries the balance.
export function announceCreditsUpdated(balance: number | undefined): void {
  const settings = useWorkspaceStore.getState().settings;
  refreshProfileCaches(connectionFor(settings, { accessToken: getAccessToken(), refreshToken: getRefreshToken() }));
  dispatchCreditsUpdated(balance);
}
