/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_CORVI_BASE_URL?: string;
  readonly VITE_CORVI_OLVANE_PORTAL?: string;
  readonly VITE_CORVI_OLVANE_CLIENT?: string;
  // Set by the build from the project version.
  readonly VITE_CORVI_APP_VERSION: string;
}
