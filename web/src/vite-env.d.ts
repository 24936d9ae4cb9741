/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_VORNELDA_WEBSITE_URL?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
