// @vitest-environment jsdom
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ConversationEvent, ToolProgress } from '../conversation/model';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { installRevisionedStore } from '../fake-bridge/revisionedStore';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost } from '../test/signedIn';
import { waitForPendingSaves } from '../stores/conversationStorage';
import { queuedMessages } from '../stores/sendQueue';
import { freshImageArguments, MAX_EXCLUDED_IMAGES, useWorkspaceStore } from '../stores/workspace';
import { initialMembers, setWorkspaceHooks, workspaceHooks } from '../stores/workspaceState';
import { GeneratingCard, ReuseStrip } from './MediaCards';
import { UserMessageView } from './MessageViews';
import { generatedImageOf } from './media';

afterEach(cleanup);

const members = () => useWorkspaceStore.getState();
const imageEvents = (data: Record<string, unknown>): ConversationEvent[] => [
  { type: 'conversation.message', role: 'user', text: 'a fox', createdAt: '2026-01-01T09:00:00.000Z' },
  { type: 'tool.started', call: { id: 'gen-1', name: 'generate_image', arguments: { prompt: 'a fox', reuse: { allow: true, excludeItemIds: ['lib-0', 'lib-1'] } } } },
  { type: 'tool.completed', callId: 'gen-1', result: { output: { ok: true, data: { path: '/g/fox.png', source: 'reused', reuse: { itemId: 'lib-1', fit: 0.9 }, creditsSaved: 12, ...data } } } },
];

function Strip() {
  const tool = useWorkspaceStore((state) => state.state.tools.find((candidate) => candidate.call.id === 'gen-1'));
  const image = tool && generatedImageOf(tool);
  return image ? <ReuseStrip callId="gen-1" image={image} /> : null;
}

describe('the reuse strip and requestFreshImage', () => {
  let host: FakeHost;
  const drainQueue = vi.fn(async () => {});
  const original = workspaceHooks.drainQueue;

  async function open(data: Record<string, unknown>) {
    localStorage.clear();
    host = signedInHost();
    const store = installRevisionedStore(host);
    store.account('user-7').conversations.set('c', {
      meta: { id: 'c', title: 'c', modelId: 'corvi-lite', corviAvatar: 'corvi', status: 'idle', updatedAt: '2026-01-01T00:00:00.000Z' },
      revision: 1,
      events: imageEvents(data),
      archived: false,
    });
    host.handle('backend_reject_image_reuse', () => ({ ok: true }));
    useWorkspaceStore.setState(initialMembers());
    await members().hydrate({ force: true });
    await waitForPendingSaves();
  }
  beforeEach(() => {
    drainQueue.mockClear();
    setWorkspaceHooks({ drainQueue });
  });
  afterEach(() => {
    setWorkspaceHooks({ drainQueue: original });
    removeFakeBridge();
  });

  it('rejects the reused item once, marks the call and queues the fresh request', async () => {
    await open({ clientJobId: 'job-9' });
    render(<Strip />);
    expect(screen.getByTestId('reuse-note').textContent).toBe('Reused · Saved 12 Credits');
    expect(screen.getByTestId('reuse-note').title).toBe('Match: 0.9');
    fireEvent.click(screen.getByRole('button', { name: 'Generate fresh' }));
    await screen.findByRole('button', { name: 'Fresh generation requested' });
    expect((screen.getByRole('button', { name: 'Fresh generation requested' }) as HTMLButtonElement).disabled).toBe(true);
    await act(() => members().requestFreshImage('gen-1'));

    expect(callsOf(host, 'backend_reject_image_reuse').map((call) => call.args.request)).toEqual([{ itemId: 'lib-1', clientJobId: 'job-9' }]);
    const queue = queuedMessages(members().sessions.find((item) => item.id === 'c'));
    expect(queue).toHaveLength(1);
    const prefix = 'Call generate_image with these original parameters to generate a fresh image: ';
    expect(queue[0]!.draft.startsWith(prefix)).toBe(true);
    expect(JSON.parse(queue[0]!.draft.slice(prefix.length))).toEqual({ prompt: 'a fox', reuse: { allow: true, fresh: true, excludeItemIds: ['lib-1', 'lib-0'] } });
    expect(drainQueue).toHaveBeenCalledTimes(1);
    const stored = members().sessions.find((item) => item.id === 'c')!.events.find((event) => event.type === 'tool.completed');
    expect(JSON.stringify(stored)).toContain('"freshRequested":true');
  });

  it('says so and offers the button again when the request cannot be made', async () => {
    await open({});
    render(<Strip />);
    fireEvent.click(screen.getByRole('button', { name: 'Generate fresh' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Could not request fresh generation. Try again.');
    await waitFor(() => expect((screen.getByRole('button', { name: 'Generate fresh' }) as HTMLButtonElement).disabled).toBe(false));
    expect(callsOf(host, 'backend_reject_image_reuse')).toHaveLength(0);
    expect(queuedMessages(members().sessions.find((item) => item.id === 'c'))).toHaveLength(0);
  });

  it('keeps at most 100 excluded ids, the rejected one first and none twice', () => {
    const earlier = Array.from({ length: 150 }, (_, index) => `id-${index}`);
    const args = freshImageArguments({ prompt: 'p', reuse: { excludeItemIds: ['id-7', ...earlier] } }, 'id-7');
    const excluded = (args.reuse as { excludeItemIds: string[] }).excludeItemIds;
    expect(excluded).toHaveLength(MAX_EXCLUDED_IMAGES);
    expect(excluded.slice(0, 3)).toEqual(['id-7', 'id-0', 'id-1']);
    expect(new Set(excluded).size).toBe(excluded.length);
  });
});

describe('the generating card', () => {
  it.each<[ToolProgress, string, string, number]>([
    [{ progress: 0, phase: 'queued' }, '0', 'Queued…', 0],
    [{ progress: 1, phase: 'downloading', meta: { width: 1024, height: 768 } }, '100', 'Downloading…', 106],
    [{ progress: Number.NaN }, '0', 'Generating…', 0],
  ])('%o', (progress, percent, phase, filled) => {
    const { container } = render(<GeneratingCard progress={progress} />);
    const card = screen.getByTestId('generating-image-card');
    expect(card.dataset.progress).toBe(percent);
    expect(screen.getByTestId('generating-image-percent').textContent).toBe(`${percent}%`);
    expect(screen.getByTestId('generating-image-phase').textContent).toBe(phase);
    expect(container.querySelectorAll('[data-dot="filled"]')).toHaveLength(filled);
    expect(screen.queryByTestId('generating-image-dimensions')?.textContent).toBe(progress.meta ? '1024 × 768' : undefined);
  });
});

describe("a user message's images", () => {
  afterEach(removeFakeBridge);

  it('are image cards at 112 px named after the file, with their actions, saying so when the preview cannot load', async () => {
    const host = signedInHost();
    host.handle('attachment_local_copy_exists', () => true);
    host.handle('read_local_image_thumbnail', () => ({ ok: false }));
    const attachment = { id: 'a', name: 'reference.png', type: 'image/png', size: 10, localPath: '/cache/a/reference.png', source: 'composer' };
    render(<UserMessageView text="use this" attachments={[attachment]} now={Date.now()} />);
    const card = await screen.findByTestId('image-card');
    expect(screen.getByTestId('message-image-attachments').contains(card)).toBe(true);
    const preview = screen.getByRole('button', { name: 'Open preview' });
    expect(preview.title).toBe('reference.png');
    expect(preview.style.width).toBe('112px');
    await waitFor(() => expect(preview.textContent).toBe('Preview unavailable'));
    for (const name of ['Reference image asset', 'Copy path', 'Show in folder']) screen.getByRole('button', { name });
    fireEvent.click(preview);
    await screen.findByRole('dialog');
  });
});
