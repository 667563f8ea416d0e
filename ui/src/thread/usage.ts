// The usage label under a final answer and its token tooltip.
import type { UsageTotals } from '../conversation/eventLists';
import { formatNumber } from '../conversation/formats';
import { type Locale, translate } from '../foundation/locale';

export interface UsageLabel {
  label: string;
  title: string;
  billingMode?: string;
}

// "corvi-lite" reads "Corvi-Lite".
const modelName = (id: string) =>
  id
    .split(/[-_]/)
    .map((part) => part.charAt(0).toUpperCase() + part.slice(1))
    .join('-');

export function usageLabel(usage: UsageTotals | undefined, locale: Locale): UsageLabel | undefined {
  if (!usage) return undefined;
  const number = (n: number) => formatNumber(locale, n);
  let label: string | undefined;
  if (usage.billingMode === 'shadow') label = translate(locale, 'thread.usage.shadow', { credits: number(usage.credits) });
  else if (usage.billingTurnId) label = usage.chargedCredits > 0 ? `-${number(usage.chargedCredits)}` : undefined;
  else if (usage.chargedCredits > 0 || usage.credits > 0) {
    label = translate(locale, 'thread.usage.charged', {
      credits: number(usage.chargedCredits > 0 ? usage.chargedCredits : usage.credits),
    });
  }
  if (label === undefined) return undefined;
  const tokens = translate(locale, 'thread.usage.tokens', {
    input: number(usage.inputTokens),
    cacheCreation: number(usage.cacheCreationInputTokens),
    cached: number(usage.cachedInputTokens),
    output: number(usage.outputTokens),
    reasoning: number(usage.reasoningTokens),
  });
  const models = usage.models.map(modelName).join(', ');
  return {
    label,
    title: models ? `${tokens} · ${models}` : tokens,
    ...(usage.billingMode ? { billingMode: usage.billingMode } : {}),
  };
}
