// The boot card's texts while the interface has not rendered yet: its heading
// and status line, and the failure sentence, all in the interface language.
import { type Locale, readLanguagePreference, resolveLocale } from '../foundation/locale/preference';

export const BOOT_STATUS_ID = 'corvi-boot-status';
export const BOOT_FAILURE_COLOR = '#ffb4ab';

const BOOT_TEXTS = {
  en: {
    heading: 'Starting Corvi',
    loading: 'Loading the desktop workspace...',
    failure: 'Corvi could not start: {message}',
    unknownError: 'Unknown startup error.',
    unhandledRejection: 'Unhandled startup rejection.',
  },
  'zh-CN': {
    heading: '正在启动 Corvi',
    loading: '正在加载桌面工作区…',
    failure: 'Corvi 无法启动：{message}',
    unknownError: '未知的启动错误。',
    unhandledRejection: '启动时出现未处理的异常。',
  },
} as const satisfies Record<Locale, Record<string, string>>;

export type BootText = keyof (typeof BOOT_TEXTS)['en'];

export function bootLocale(): Locale {
  return resolveLocale(readLanguagePreference());
}

export function bootText(key: BootText): string {
  return BOOT_TEXTS[bootLocale()][key];
}

export function showBootFailure(message: string): void {
  const status = document.getElementById(BOOT_STATUS_ID);
  if (!status) return;
  status.textContent = BOOT_TEXTS[bootLocale()].failure.replace('{message}', () => message);
  status.style.color = BOOT_FAILURE_COLOR;
}

// Rewrites the card's heading and status line in the interface language (the
// page itself is written in English).
export function translateBootCard(): void {
  const status = document.getElementById(BOOT_STATUS_ID);
  if (!status) return;
  const texts = BOOT_TEXTS[bootLocale()];
  status.textContent = texts.loading;
  if (status.previousElementSibling) status.previousElementSibling.textContent = texts.heading;
  document.documentElement.lang = bootLocale();
}
