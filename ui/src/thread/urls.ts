// Which link and image addresses Markdown may keep, and how each is opened.
import { AE_REF_SCHEME } from './aeTokens';
import { isLocalPath } from './paths';

const SAFE_SCHEME = /^(https?|ircs?|mailto|xmpp)$/i;
const TAKEN_OVER = /^(https?|mailto):/i;

export function decodedUrl(url: string): string {
  try {
    return decodeURI(url);
  } catch {
    return url;
  }
}

// AE reference links and local paths pass unchanged; other addresses pass
// without a scheme or with a web, chat or mail scheme, and become empty
// otherwise.
export function safeUrl(url: string): string {
  if (url.startsWith(AE_REF_SCHEME) || isLocalPath(decodedUrl(url))) return url;
  const colon = url.indexOf(':');
  const boundary = url.search(/[/?#]/);
  if (colon < 0 || (boundary >= 0 && colon > boundary)) return url;
  return SAFE_SCHEME.test(url.slice(0, colon)) ? url : '';
}

// Web and mail addresses are handed to the system's opener.
export const opensOutside = (url: string) => TAKEN_OVER.test(url);

// Only inline images are drawn; anything else would be fetched unasked.
export const isInlineImage = (url: string) => /^data:image\//i.test(url);
