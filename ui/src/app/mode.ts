// Which interface a page shows: the quick window's page is the boot page with
// "?mode=quick-corvi" (or a path naming it); every other page is the live one.
export type InterfaceMode = 'live' | 'quick-corvi';

export function interfaceMode(path: string, query: string): InterfaceMode {
  if (new URLSearchParams(query).get('mode') === 'quick-corvi' || path.includes('quick-corvi')) return 'quick-corvi';
  return 'live';
}
