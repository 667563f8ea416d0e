// Values fixed when the interface is built. Each can be overridden at build
// time through the environment (for a build against a local server, for
// example); the defaults are the shipped ones.
const env = import.meta.env;

// Sent as `appVersion` and as the default `corviVersion`; the build sets it
// from the project version of the native build.
export const APP_VERSION: string = env.VITE_CORVI_APP_VERSION;

// Corvi-Server; the backend counts as enabled when this is not empty.
export const DEFAULT_BASE_URL: string = env.VITE_CORVI_BASE_URL ?? 'https://api.corvi.app';

// The Olvane account portal, the only origin the hand-off may open.
export const OLVANE_PORTAL_ORIGIN: string = env.VITE_CORVI_OLVANE_PORTAL ?? 'https://account.olvane.com';

// The portal's account management page.
export const OLVANE_ACCOUNT_PAGE = `${OLVANE_PORTAL_ORIGIN}/realms/olvane/account`;

// The desktop application's client identifier at Olvane, agreed with Corvi-Server.
export const OLVANE_CLIENT_ID: string = env.VITE_CORVI_OLVANE_CLIENT ?? 'corvi-desktop';

// The placeholder installation id of development builds; wherever it is
// found, a real id takes its place.
export const DEV_INSTALLATION_PLACEHOLDER = 'corvi-dev-placeholder-installation';
