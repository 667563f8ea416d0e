// The failure sentence written into the boot card while the interface has not
// rendered yet. The card's own texts are English only; the sentence follows
// the interface language.
import { type Locale, readLanguagePreference, resolveLocale } from '../foundation/locale/preference';

export const BOOT_STATUS_ID = 'corvi-boot-status';
export const BOOT_FAILURE_COLOR = '#ffb4ab';

const BOOT_TEXTS = {
  en: {
    failure: 'Corvi could not start: {message}',
    unknownError: 'Unknown startup error.',
    unhandledRejection: 'Unhandled startup rejection.',
  },
  'zh-CN': {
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
