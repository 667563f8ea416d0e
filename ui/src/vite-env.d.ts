/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_CORVI_BASE_URL?: string;
  readonly VITE_CORVI_OLVANE_PORTAL?: string;
  readonly VITE_CORVI_OLVANE_CLIENT?: string;
}
