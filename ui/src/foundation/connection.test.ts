// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { DEFAULT_BASE_URL, DEV_INSTALLATION_PLACEHOLDER } from './buildSettings';
import {
  baseUrlFor,
  INSTALLATION_ID_STORAGE_KEY,
  installationIdFor,
  modelDisplayName,
  modelIdOrDefault,
  NO_STORAGE_INSTALLATION_ID,
  storedInstallationId,
} from './connection';

afterEach(() => localStorage.clear());

describe('connection settings', () => {
  it('replaces the development placeholder by a stored id and reuses it', () => {
    localStorage.setItem(INSTALLATION_ID_STORAGE_KEY, DEV_INSTALLATION_PLACEHOLDER);
    const id = installationIdFor(DEV_INSTALLATION_PLACEHOLDER);
    expect(id).toMatch(/^corvi-install-[0-9a-f-]{36}$/);
    expect(storedInstallationId()).toBe(id);
    expect(installationIdFor('  mine  ')).toBe('mine');
  });

  it('uses a fixed id without browser storage', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    expect(storedInstallationId()).toBe(NO_STORAGE_INSTALLATION_ID);
  });

  it.each([
    ['', undefined, DEFAULT_BASE_URL],
    ['http://127.0.0.1:8790', undefined, DEFAULT_BASE_URL],
    ['http://localhost:8787/', undefined, DEFAULT_BASE_URL],
    ['http://127.0.0.1:9000', undefined, 'http://127.0.0.1:9000'],
    ['https://mine.example', 'https://preferred.example', 'https://preferred.example'],
  ])('base URL of %j preferring %j', (settings, preferred, expected) => {
    expect(baseUrlFor(settings, preferred)).toBe(expected);
  });

  it('normalises model ids and names', () => {
    expect(modelIdOrDefault(' corvi-pro ')).toBe('corvi-pro');
    expect(modelIdOrDefault('gpt-x')).toBe('corvi-lite');
    expect(modelDisplayName('corvi-lite')).toBe('Corvi-Lite');
    expect(modelDisplayName('corvi_max-beta')).toBe('Corvi-Max-Beta');
    expect(modelDisplayName('corvi-pro', [{ id: 'corvi-pro', displayName: ' Pro ' }])).toBe('Pro');
    expect(modelDisplayName('')).toBe('');
  });
});
