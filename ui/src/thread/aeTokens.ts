// The inline tokens the composer writes into a prompt ("@[Comp](name)",
// "@[Comp](name)/[Layer](name)", "/[Skill](name)") and the "corvi-ae-ref:"
// link a comp or layer token becomes in Markdown.
const NAME = String.raw`((?:\\.|[^\\)])*)`;
export const COMP_LAYER_SOURCE = String.raw`@\[Comp\]\(${NAME}\)(?:\/\[Layer\]\(${NAME}\))?`;
export const SKILL_SOURCE = String.raw`\/\[Skill\]\(${NAME}\)`;
export const AE_REF_SCHEME = 'corvi-ae-ref:';

// Inside the parentheses ")" is written "\)" and a backslash "\\".
export const unescapeName = (name: string) => name.replace(/\\([\\)])/g, '$1');

export interface AeTarget {
  compName: string;
  layerName?: string;
}

export function aeTargetOf(match: RegExpExecArray | RegExpMatchArray): AeTarget {
  const compName = unescapeName(match[1] ?? '');
  return match[2] === undefined ? { compName } : { compName, layerName: unescapeName(match[2]) };
}

export const aeReferenceUrl = (target: AeTarget) => AE_REF_SCHEME + encodeURIComponent(JSON.stringify(target));

export function parseAeReferenceUrl(url: string): AeTarget | undefined {
  if (!url.startsWith(AE_REF_SCHEME)) return undefined;
  try {
    const value: unknown = JSON.parse(decodeURIComponent(url.slice(AE_REF_SCHEME.length)));
    if (!value || typeof value !== 'object') return undefined;
    const { compName, layerName } = value as Record<string, unknown>;
    if (typeof compName !== 'string') return undefined;
    return typeof layerName === 'string' ? { compName, layerName } : { compName };
  } catch {
    return undefined;
  }
}

const MARKDOWN_PUNCTUATION = /[\\`*_{}()#+\-.!<>|~&]/g;

// Every comp or layer token as a Markdown link to its reference; the link
// text is the name(s) without square brackets, escaped so it reads as typed.
export function tokensToLinks(text: string): string {
  if (!text.includes('@[Comp](')) return text;
  return text.replace(new RegExp(COMP_LAYER_SOURCE, 'g'), (...match: string[]) => {
    const target = aeTargetOf(match as unknown as RegExpMatchArray);
    const label = [target.compName, target.layerName]
      .filter((part) => part !== undefined)
      .join(' / ')
      .replace(/[[\]]/g, '')
      .replace(MARKDOWN_PUNCTUATION, '\\$&');
    return `[${label}](<${aeReferenceUrl(target)}>)`;
  });
}
