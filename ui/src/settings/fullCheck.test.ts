// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { useAuthStore } from '../session/store';
import { defaultSettings } from '../stores/settings';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost } from '../test/signedIn';
import { fullServerCheck } from './fullCheck';

afterEach(removeFakeBridge);

describe('the full server check', () => {
  it('signed out, reports both login texts and still measures the ready check', async () => {
    const host = signedInHost();
    useAuthStore.setState({ status: 'signedOut' }, true);
    let clock = 100;
    host.handle('backend_get_ready', () => {
      clock += 42;
      return { ok: true };
    });
    const result = await fullServerCheck(defaultSettings(), () => clock);
    expect(result.status.message).toBe('Corvi-Server check failed.');
    expect(result.status.detail?.split('\n')).toEqual([
      'Corvi login is required before checking Corvi models.',
      'Corvi login is required before running Corvi Responses checks.',
    ]);
    expect(callsOf(host, 'backend_get_ready')).toHaveLength(1);
    expect(callsOf(host, 'backend_get_models')).toHaveLength(0);
  });

  it('signed in and healthy, sums up the models and the latency', async () => {
    const host = signedInHost();
    let clock = 0;
    host.handle('backend_get_ready', () => {
      clock += 7;
      return { ok: true };
    });
    host.handle('backend_get_models', () => ({ data: [{ id: 'a' }, { id: 'b' }] }));
    host.handle('backend_responses_smoke', () => ({ status: 'completed' }));
    const result = await fullServerCheck(defaultSettings(), () => clock);
    expect(result).toEqual({ status: { tone: 'ok', message: 'Ready · 2 models · 7 ms' }, modelsAnswered: true });
  });
});
