// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { DEFAULT_BASE_URL } from '../foundation/buildSettings';
import { normaliseSettings, readModelCatalogCache, writeModelCatalogCache } from './settings';

beforeEach(() => localStorage.clear());

describe('normaliseSettings', () => {
  it('fills the defaults for an empty record', () => {
    expect(normaliseSettings(undefined)).toMatchObject({
      deliveryChecks: 'baseline',
      modelId: 'corvi-lite',
      backendEnabled: true,
      backendBaseUrl: DEFAULT_BASE_URL,
      autoRenameSessions: true,
      quickCorviShortcut: 'CommandOrControl+Shift+Space',
      toolExecution: 'host',
      tieredAeTools: true,
      planAutoApproveSeconds: 0,
      developerMode: false,
      imageReuseEnabled: true,
    });
  });

  it.each([
    [{ planAutoApproveSeconds: 5 }, { planAutoApproveSeconds: 0 }],
    [{ planAutoApproveSeconds: 6 }, { planAutoApproveSeconds: 6 }],
    [{ toolExecution: 'webview' }, { toolExecution: 'host' }],
    [{ toolExecution: 'webview', developerMode: true }, { toolExecution: 'webview', developerMode: true }],
    [{ developerMode: 'yes' }, { developerMode: false }],
    [{ modelId: 'gpt-9' }, { modelId: 'corvi-lite' }],
    [{ modelId: ' corvi-pro ' }, { modelId: 'corvi-pro' }],
    [{ backendBaseUrl: 'http://localhost:8790' }, { backendBaseUrl: DEFAULT_BASE_URL }],
    [{ backendBaseUrl: ' https://corvi.example ' }, { backendBaseUrl: 'https://corvi.example' }],
    [{ deliveryChecks: 'craft-only' }, { deliveryChecks: 'craft-only' }],
    [{ deliveryChecks: 'strict' }, { deliveryChecks: 'baseline' }],
    [{ imageReuseEnabled: 0 }, { imageReuseEnabled: true }],
    [{ tieredAeTools: 'no' }, { tieredAeTools: true }],
    [{ installationId: 'corvi-dev-placeholder-installation' }, { installationId: expect.stringMatching(/^corvi-install-/) }],
  ])('%j loads as %j', (stored, expected) => {
    expect(normaliseSettings(stored)).toMatchObject(expected);
  });

  it('keeps unknown keys and drops the old harness key', () => {
    const settings = normaliseSettings({ futureKey: 1, harness: { x: 1 } });
    expect(settings.futureKey).toBe(1);
    expect('harness' in settings).toBe(false);
  });
});

describe('model catalogue cache', () => {
  it('normalises and de-duplicates the ids and keeps the default only when listed', () => {
    writeModelCatalogCache('https://corvi.example', ['corvi-pro', 'corvi-lite'], 'corvi-pro', { 'corvi-pro': { displayName: 'Pro', description: '' } });
    expect(readModelCatalogCache('https://corvi.example')).toMatchObject({ models: ['corvi-pro', 'corvi-lite'], defaultModel: 'corvi-pro' });

    const key = `corvi.desktop.modelCatalog.v1.${encodeURIComponent('https://other.example')}`;
    localStorage.setItem(key, JSON.stringify({ fetchedAt: 'x', models: ['odd', 'corvi-lite', 'corvi-lite'], defaultModel: 'corvi-max', entries: { odd: {} } }));
    const read = readModelCatalogCache('https://other.example');
    expect(read?.models).toEqual(['corvi-lite']);
    expect(read?.defaultModel).toBeUndefined();
    expect(read?.entries.odd).toEqual({ displayName: '', description: '' });
  });

  it('counts a cache without ids or without a fetch time as absent, and writes nothing without ids', () => {
    writeModelCatalogCache('https://corvi.example', [], undefined, {});
    expect(readModelCatalogCache('https://corvi.example')).toBeUndefined();
    const key = `corvi.desktop.modelCatalog.v1.${encodeURIComponent('https://corvi.example')}`;
    localStorage.setItem(key, JSON.stringify({ models: ['corvi-lite'] }));
    expect(readModelCatalogCache('https://corvi.example')).toBeUndefined();
  });
});
