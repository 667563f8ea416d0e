// @vitest-environment jsdom
// The page's first render has only the texts the sign-in screen shows
// (foundation/locale/texts): the rest of the table loads with the workspace.
// Every text of the screen, in each of its states, must be among them.
import { act, cleanup, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createFakeHost } from '../fake-bridge/fakeHost';
import * as auth from '../foundation/locale/texts/auth';
import { zhCN as chineseRest } from '../foundation/locale/texts/chinese';
import * as common from '../foundation/locale/texts/common';
import { en as englishRest } from '../foundation/locale/texts/english';
import { APP_COMMANDS, removeFakeBridge } from '../test/fakeBridge';
import { setLanguages } from '../test/page';

const KEYS = new Set([...Object.keys(common.en), ...Object.keys(auth.en), ...Object.keys(englishRest), ...Object.keys(chineseRest)]);

afterEach(() => {
  cleanup();
  removeFakeBridge();
  localStorage.clear();
});

// Every text the page shows or names for assistive technology.
function shownTexts(): string[] {
  const texts: string[] = [];
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) texts.push(node.textContent?.trim() ?? '');
  for (const element of document.body.querySelectorAll('*'))
    for (const name of ['aria-label', 'placeholder', 'title', 'alt']) texts.push(element.getAttribute(name) ?? '');
  return texts.filter(Boolean);
}

// Answers of the server's readiness the screen shows differently.
const READINESS = [
  ['browser sign-in offered', { identity: { olvane: { enabled: true } } }],
  ['browser sign-in unavailable', { identity: { olvane: { enabled: false } } }],
  ['server unreachable', new Error('network_error: connection refused')],
] as const;

describe.each([
  ['en', auth.en],
  ['zh-CN', auth.zhCN],
] as const)('the sign-in screen of a fresh %s page', (locale, texts) => {
  it.each(READINESS)('shows only its own texts when the server answers: %s', async (_, answer) => {
    vi.resetModules();
    setLanguages(['en-US'], locale);
    const { loadStartTexts, textsLoaded } = await import('../foundation/locale/texts');
    await loadStartTexts(locale);
    expect(textsLoaded(locale)).toBe(false);
    const host = createFakeHost(APP_COMMANDS);
    window.__CORVI_BRIDGE__ = host.bridge;
    host.handle('backend_get_ready', () => (answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer)));
    const { SignInScreen } = await import('./SignInScreen');
    const user = userEvent.setup();
    render(<SignInScreen />);
    await act(async () => {});
    expect(screen.getByText(texts['auth.title'])).toBeTruthy();
    // The e-mail form, opened where it starts closed.
    const closed = screen.queryByRole('button', { name: texts['auth.passwordSignIn'], expanded: false });
    if (closed) await user.click(closed);
    expect(screen.getByRole('button', { name: texts['auth.passwordSignIn'], expanded: true })).toBeTruthy();
    expect(shownTexts().filter((text) => KEYS.has(text))).toEqual([]);
  });
});
