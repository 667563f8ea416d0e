// @vitest-environment jsdom
import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { createFakeHost } from '../fake-bridge/fakeHost';
import { ATTACHMENT_CACHE_CLEARED } from '../foundation/native';
import { APP_COMMANDS, removeFakeBridge } from '../test/fakeBridge';
import { AttachmentChip } from './AttachmentChip';
import { UploadStatus } from './UploadStatus';

afterEach(() => {
  cleanup();
  removeFakeBridge();
  vi.useRealTimers();
});

function host() {
  const fake = createFakeHost(APP_COMMANDS);
  window.__CORVI_BRIDGE__ = fake.bridge;
  return fake;
}

const shownFraction = () => {
  const ring = screen.getByRole('status').querySelector('.corvi-upload-ring')!;
  return 1 - Number(ring.getAttribute('stroke-dashoffset')) / Number(ring.getAttribute('stroke-dasharray'));
};

describe('attachment chip', () => {
  it('says the local copy was cleared once the cache is cleared, and offers retry on failure', async () => {
    const fake = host();
    let exists = true;
    fake.handle('attachment_local_copy_exists', () => exists);
    fake.handle('read_local_image_thumbnail', () => ({ ok: false }));
    const retry = vi.fn();
    render(<AttachmentChip attachment={{ id: 'a', name: 'a.png', type: 'image/png', size: 1, localPath: '/c/a.png', uploadStatus: 'failed', uploadError: 'boom' }} onRetry={retry} onRemove={() => {}} />);
    await screen.findByRole('button', { name: 'Open preview' });
    expect(screen.getByText('boom')).toBeTruthy();
    exists = false;
    await act(async () => void window.dispatchEvent(new Event(ATTACHMENT_CACHE_CLEARED)));
    await screen.findByText('Local copy cleared');
    expect(screen.getByTestId('attachment-chip').getAttribute('title')).toBe('Local copy cleared. Select the file again before sending.');
    expect(screen.getByTestId('attachment-placeholder')).toBeTruthy();
    screen.getByRole('button', { name: 'Retry' }).click();
    expect(retry).toHaveBeenCalledWith('a');
  });

  it('creeps towards 90 % until the host reports progress for its copy', async () => {
    vi.useFakeTimers();
    const fake = host();
    render(<UploadStatus status="uploading" localPath="/c/a.png" />);
    expect(shownFraction()).toBeCloseTo(0.08);
    await act(async () => void vi.advanceTimersByTime(200));
    expect(shownFraction()).toBeCloseTo(0.08 + 0.82 * 0.08);
    await act(async () => void vi.advanceTimersByTime(60_000));
    expect(shownFraction()).toBeCloseTo(0.9, 2);
    act(() => {
      fake.deliver('corvi-attachment-upload-progress', { localPath: '/other', sentBytes: 1, totalBytes: 10 });
      fake.deliver('corvi-attachment-upload-progress', { localPath: '/c/a.png', sentBytes: 5, totalBytes: 0 });
    });
    expect(shownFraction()).toBeCloseTo(0.9, 2);
    act(() => fake.deliver('corvi-attachment-upload-progress', { localPath: '/c/a.png', sentBytes: 3, totalBytes: 10 }));
    await act(async () => void vi.advanceTimersByTime(1000));
    expect(shownFraction()).toBeCloseTo(0.3);
    expect(screen.getByRole('status').getAttribute('aria-label')).toBe('uploading');
  });
});
