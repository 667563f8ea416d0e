import { vi } from 'vitest';

// The boot card as the boot page ships it (the parts the script touches).
export function renderBootCard(): HTMLElement {
  document.body.innerHTML =
    '<div id="root"><div id="corvi-boot-fallback"><div>' +
    '<div>Starting Corvi</div>' +
    '<div id="corvi-boot-status" style="color:#c4c5d6">Loading the desktop workspace...</div>' +
    '</div></div></div>';
  return document.getElementById('corvi-boot-status')!;
}

// The browser's preferred languages, and the stored language (undefined:
// nothing stored; 'unreadable': storage that throws).
export function setLanguages(browser: readonly string[], stored?: string | 'unreadable'): void {
  vi.spyOn(navigator, 'languages', 'get').mockReturnValue(browser);
  if (browser.length === 0) vi.spyOn(navigator, 'language', 'get').mockReturnValue('');
  localStorage.clear();
  if (stored === 'unreadable') {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
  } else if (stored !== undefined) {
    localStorage.setItem('corvi.desktop.language.v1', stored);
  }
}
