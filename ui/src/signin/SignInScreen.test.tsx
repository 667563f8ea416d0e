// @vitest-environment jsdom
import { act, cleanup, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, expect, it } from 'vitest';
import { createFakeHost } from '../fake-bridge/fakeHost';
import { APP_COMMANDS, removeFakeBridge } from '../test/fakeBridge';
import { SignInScreen } from './SignInScreen';

afterEach(() => {
  cleanup();
  removeFakeBridge();
});

it('keeps the e-mail field being typed in when the form comes to lead', async () => {
  const host = createFakeHost(APP_COMMANDS);
  window.__CORVI_BRIDGE__ = host.bridge;
  let ready: (answer: unknown) => void = () => {};
  host.handle('backend_get_ready', () => new Promise((resolve) => (ready = resolve)));
  const user = userEvent.setup();
  render(<SignInScreen />);
  await user.click(screen.getByRole('button', { name: /e-?mail/i }));
  const field = screen.getByRole('textbox', { name: /e-?mail/i });
  await user.type(field, 'ada@');
  // The server answers that the browser sign-in is unavailable: the form leads now.
  await act(async () => ready({ identity: { olvane: { enabled: false } } }));
  await screen.findByTestId('sign-in-readiness');
  expect(screen.getByRole('textbox', { name: /e-?mail/i })).toBe(field);
  expect(document.activeElement).toBe(field);
  await user.keyboard('example.com');
  expect(field).toHaveProperty('value', 'ada@example.com');
});
