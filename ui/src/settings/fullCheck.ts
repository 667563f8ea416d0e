// The Advanced page's check of Corvi-Server: readiness (with its latency), the
// model list and a Responses smoke test, each allowed to fail on its own; all
// problems are kept in one detail.
import { isObject } from '../conversation/values';
import { t } from '../foundation/locale';
import { getModels, getReady, responsesSmoke } from '../foundation/native';
import { callWithSession, settingsBackendConfig } from '../stores/catalogue';
import type { Settings } from '../stores/settings';
import { settingsErrorText, type Status } from './status';

interface Outcome {
  answer?: unknown;
  failure?: unknown;
  failed: boolean;
}

const attempt = (run: () => Promise<unknown>): Promise<Outcome> =>
  run().then(
    (answer) => ({ answer, failed: false }),
    (failure: unknown) => ({ failure, failed: true }),
  );

export interface FullCheckResult {
  status: Status;
  modelsAnswered: boolean;
}

export async function fullServerCheck(settings: Settings, now: () => number = () => performance.now()): Promise<FullCheckResult> {
  if (!settings.backendEnabled) return { status: { tone: 'error', message: t('settings.models.serverDisabled') }, modelsAnswered: false };
  const started = now();
  const ready = await attempt(() => getReady(settingsBackendConfig(settings)));
  const latency = Math.round(now() - started);
  const models = await attempt(() => callWithSession(settings, t('settings.models.loginRequiredModels'), getModels));
  const smoke = await attempt(() => callWithSession(settings, t('settings.models.loginRequiredResponses'), responsesSmoke));
  const missing = (outcome: Outcome) => !outcome.failed && (outcome.answer === undefined || outcome.answer === null);

  const problems = [ready, models, smoke].filter((outcome) => outcome.failed).map((outcome) => settingsErrorText(outcome.failure));
  if (missing(ready)) problems.push(t('settings.models.readyRequiresDesktop'));
  if (missing(models)) problems.push(t('settings.models.catalogRequiresDesktop'));
  if (missing(smoke)) problems.push(t('settings.models.responsesRequiresDesktop'));
  if (isObject(smoke.answer) && smoke.answer.status !== 'completed') problems.push(t('settings.models.checkFailed'));
  if (isObject(ready.answer) && ready.answer.degraded === true) problems.push(t('settings.models.degraded'));

  const modelsAnswered = !models.failed && !missing(models);
  if (problems.length > 0) {
    return { status: { tone: 'error', message: t('settings.models.checkFailed'), detail: problems.join('\n') }, modelsAnswered };
  }
  const data = isObject(models.answer) && Array.isArray(models.answer.data) ? models.answer.data : [];
  return { status: { tone: 'ok', message: t('settings.advanced.serverSummary', { count: data.length, latency }) }, modelsAnswered };
}
