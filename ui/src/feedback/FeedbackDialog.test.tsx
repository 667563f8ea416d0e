// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { CorviBackendCommandError } from '../foundation/backendError';
import { useAuthStore } from '../session/store';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost } from '../test/signedIn';
import { feedbackErrorKey, feedbackTitle } from './feedback';
import { FeedbackDialog } from './FeedbackDialog';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  removeFakeBridge();
});

const settle = () => act(async () => {});

describe('feedback', () => {
  it.each([
    ['a'.repeat(60), 'a'.repeat(60)],
    ['b'.repeat(61), `${'b'.repeat(57)}...`],
    [`${'c'.repeat(56)} d and more text`, `${'c'.repeat(56)}...`],
    ['  two\nlines\t\tand   blanks ', 'two lines and blanks'],
  ])('titles %j as %j', (message, title) => {
    expect(feedbackTitle(message)).toBe(title);
  });

  const backend = (fields: Partial<ConstructorParameters<typeof CorviBackendCommandError>[0]>) =>
    new CorviBackendCommandError({ code: 'x', message: 'm', status: null, retryable: false, ...fields });
  it.each([
    [backend({ status: 401, message: 'required' }), 'feedback.error.signIn'],
    [backend({ code: 'request_timeout' }), 'feedback.error.unavailable'],
    [backend({ retryable: true, message: 'required' }), 'feedback.error.unavailable'],
    [new Error('corvi_login_required'), 'feedback.error.signIn'],
    [backend({ status: 400, message: 'HTTP 400: feedback.message is required' }), 'feedback.error.moreDetail'],
    [new Error('Failed to fetch'), 'feedback.error.unavailable'],
    [new Error('boom'), 'feedback.error.generic'],
  ])('shows %s as %s', (failure, key) => {
    expect(feedbackErrorKey(failure)).toBe(key);
  });

  it('sends once with the context and closes 3 s after the thanks', async () => {
    const host = signedInHost();
    host.handle('backend_submit_feedback', () => ({ ok: true }));
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const onClose = vi.fn();
    render(<FeedbackDialog open onClose={onClose} />);
    const submit = screen.getByTestId('feedback-submit');
    fireEvent.change(screen.getByTestId('feedback-message'), { target: { value: '   ' } });
    expect(submit).toHaveProperty('disabled', true);
    fireEvent.click(screen.getByTestId('feedback-kind-bug'));
    fireEvent.change(screen.getByTestId('feedback-message'), { target: { value: ' The render\nstops. ' } });
    fireEvent.click(submit);
    await settle();
    const [call] = callsOf(host, 'backend_submit_feedback');
    expect(call!.args.request).toMatchObject({
      type: 'bug',
      title: 'The render stops.',
      message: 'The render\nstops.',
      context: { surface: 'feedback-modal', feedbackType: 'bug', user: { id: 'user-7', status: 'signedIn' } },
    });
    expect((call!.args.config as { authorizationToken: string }).authorizationToken).toBe('access-1');
    screen.getByTestId('feedback-success');
    await act(async () => void vi.advanceTimersByTime(2999));
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => void vi.advanceTimersByTime(1));
    expect(onClose).toHaveBeenCalledOnce();
  });

  it('asks to sign in without calling the server, and starts empty when opened again', async () => {
    const host = signedInHost();
    useAuthStore.setState({ status: 'signedOut' }, true);
    const { rerender } = render(<FeedbackDialog open onClose={() => {}} />);
    fireEvent.click(screen.getByTestId('feedback-kind-feature'));
    fireEvent.change(screen.getByTestId('feedback-message'), { target: { value: 'More please' } });
    fireEvent.click(screen.getByTestId('feedback-submit'));
    await settle();
    expect(screen.getByTestId('feedback-error').textContent).toBe('Please sign in to Corvi before sending feedback.');
    expect(callsOf(host, 'backend_submit_feedback')).toEqual([]);
    rerender(<FeedbackDialog open={false} onClose={() => {}} />);
    rerender(<FeedbackDialog open onClose={() => {}} />);
    expect(screen.getByTestId('feedback-message')).toHaveProperty('value', '');
    expect(screen.getByTestId('feedback-kind-suggestion').getAttribute('aria-pressed')).toBe('true');
    expect(screen.queryByTestId('feedback-error')).toBeNull();
  });
});
