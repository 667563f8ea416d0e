// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost } from '../test/signedIn';
import { useWorkspaceStore } from '../stores/workspace';
import { initialMembers } from '../stores/workspaceState';
import { deriveThreadState } from '../conversation/thread';
import { clearThumbnails, loadThumbnail, THUMBNAILS_KEPT } from './thumbnails';

let host: FakeHost;
beforeEach(() => {
  host = signedInHost();
  clearThumbnails();
  useWorkspaceStore.setState({ ...initialMembers(), activeSessionId: 'c1' });
  host.handle('read_local_image_thumbnail', (args) => {
    const request = args.request as { path: string };
    return request.path.includes('broken') ? { ok: false } : { ok: true, dataUrl: `data:image/png;base64,${btoa(request.path)}`, width: 4, height: 3 };
  });
});
afterEach(removeFakeBridge);

const reads = () => callsOf(host, 'read_local_image_thumbnail').map((call) => call.args.request as Record<string, unknown>);

describe('thumbnails', () => {
  it('share one read between identical requests and keep the result', async () => {
    const [a, b] = await Promise.all([loadThumbnail('/x/a.png'), loadThumbnail('/x/a.png')]);
    expect(a).toEqual(b);
    expect(a).toMatchObject({ width: 4, height: 3 });
    await loadThumbnail('/x/a.png');
    await loadThumbnail('/x/a.png', 1024);
    expect(reads().map((request) => request.maxSize)).toEqual([256, 1024]);
  });

  it('drop the least recently used beyond 64 and never keep a failure', async () => {
    await loadThumbnail('/x/0.png');
    for (let i = 1; i <= THUMBNAILS_KEPT; i += 1) {
      await loadThumbnail(`/x/${i}.png`);
      if (i === THUMBNAILS_KEPT - 1) await loadThumbnail('/x/0.png');
    }
    const before = reads().length;
    await loadThumbnail('/x/0.png');
    expect(reads()).toHaveLength(before);
    await loadThumbnail('/x/1.png');
    expect(reads()).toHaveLength(before + 1);

    await expect(loadThumbnail('/x/broken.png')).rejects.toThrow('thumbnail unavailable');
    await expect(loadThumbnail('/x/broken.png')).rejects.toThrow('thumbnail unavailable');
    expect(reads().filter((request) => request.path === '/x/broken.png')).toHaveLength(2);
  });

  it('name an image the conversation produced as one the reader may open', async () => {
    const events = [
      { type: 'tool.completed', callId: 'c', result: { output: { data: { frames: [{ sheetPath: '/render/sheet.jpg' }] } } } },
      { type: 'user_input.requested', request: { id: 'q', title: 'q', questions: [], images: ['/render/question.png'] } },
    ];
    useWorkspaceStore.setState({ state: deriveThreadState(events) });
    await loadThumbnail('/render/sheet.jpg');
    await loadThumbnail('/render/question.png');
    await loadThumbnail('/elsewhere/other.png');
    expect(reads().map((request) => request.sessionImagePaths)).toEqual([['/render/sheet.jpg'], ['/render/question.png'], []]);
  });
});
