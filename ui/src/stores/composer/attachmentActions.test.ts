// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type ComposerHost, playComposer } from '../../fake-bridge/composerScenario';
import type { FakeHost } from '../../fake-bridge/fakeHost';
import { installRevisionedStore, type RevisionedStore } from '../../fake-bridge/revisionedStore';
import { removeFakeBridge } from '../../test/fakeBridge';
import { callsOf, signedInHost } from '../../test/signedIn';
import { type ComposerAttachment, flushComposerDrafts } from '../composerDraft';
import { waitForPendingSaves } from '../conversationStorage';
import { useWorkspaceStore } from '../workspace';
import { initialMembers } from '../workspaceState';
import { attachmentWorkRunning, uploadAttachment, uploadBeforeSend } from './attachmentActions';
import { MIB } from './attachmentLimits';
import type { ImageCodec } from './imageShrink';
import { imagePreparation } from './imagePreparation';
import { forgetRecentReferences } from './recentReferences';
import { useLocaleStore } from '../../foundation/locale';

const members = () => useWorkspaceStore.getState();
const LIMIT = MIB / 2;

// Files are read and copied byte by byte here; a busy machine needs time.
vi.setConfig({ testTimeout: 30_000 });

// jsdom's blobs cannot give their bytes as browsers' do.
Blob.prototype.arrayBuffer ??= function arrayBuffer(this: Blob) {
  return new Promise<ArrayBuffer>((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result as ArrayBuffer);
    reader.onerror = () => reject(reader.error);
    reader.readAsArrayBuffer(this);
  });
};

let host: FakeHost;
let composer: ComposerHost;
let store: RevisionedStore;

beforeEach(async () => {
  localStorage.clear();
  host = signedInHost();
  store = installRevisionedStore(host);
  composer = playComposer(host, { uploadStepMs: 0 });
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  for (const id of ['a', 'b']) {
    store.account('user-7').conversations.set(id, {
      meta: { id, title: id, modelId: 'corvi-lite', corviAvatar: 'corvi', status: 'idle', updatedAt: `2026-01-0${id === 'a' ? 2 : 1}T00:00:00.000Z` },
      revision: 1,
      events: [],
      archived: false,
    });
  }
  host.handle('backend_get_app_config', () => ({ attachments: { maxImageBytes: LIMIT } }));
  useWorkspaceStore.setState(initialMembers());
  await members().hydrate({ force: true });
  await members().refreshRemoteAppConfig();
});
afterEach(async () => {
  await vi.waitFor(() => expect(attachmentWorkRunning()).toBe(0));
  await waitForPendingSaves();
  flushComposerDrafts();
  imagePreparation.codec = undefined;
  removeFakeBridge();
  forgetRecentReferences();
});

const file = (name: string, type: string, size: number) => new File([new Uint8Array(size)], name, { type, lastModified: 7 });

// A file that claims a size without holding the bytes, and counts reads.
function claimed(name: string, type: string, size: number) {
  const read = vi.fn(async () => new ArrayBuffer(0));
  const claim = new (class extends File {
    override get size() {
      return size;
    }
    override arrayBuffer = read;
  })([], name, { type });
  return { file: claim, read };
}

// A codec whose encodings weigh what `weight` says; decoding may wait on a gate.
function codec(weight: (width: number, type: string, quality?: number) => number, gate?: Promise<unknown>): ImageCodec & { released: number } {
  const made = {
    released: 0,
    decode: async () => {
      await gate;
      return { image: 'bitmap', width: 6000, height: 4000 };
    },
    encode: async (_image: unknown, width: number, _height: number, type: string, quality: number | undefined, checkAlpha: boolean) => ({
      blob: new Blob([new Uint8Array(weight(width, type, quality))], { type }),
      ...(checkAlpha ? { transparent: true } : {}),
    }),
    release: () => {
      made.released += 1;
    },
  };
  return made;
}

const draftAttachment = (name?: string) => members().attachments.find((item) => name === undefined || item.name === name);
const failures = () => members().state.events.filter((event) => event.type === 'task.failed').map((event) => (event.error as { message: string }).message);
const settle = () => vi.waitFor(() => expect(draftAttachment()?.uploadStatus).toMatch(/available|failed/));

describe('adding attachments', () => {
  it.each([
    ['as PNG when a size fits', (width: number, type: string) => (type === 'image/png' && width <= 2048 ? LIMIT / 2 : LIMIT * 2), 'image/png', 'frame.png', false],
    ['as JPEG on white when none does', (_width: number, type: string, quality?: number) => (type === 'image/jpeg' && quality === 0.8 ? LIMIT / 2 : LIMIT * 2), 'image/jpeg', 'frame.jpg', true],
  ])('shrinks a large transparent PNG %s', async (_name, weight, type, name, whitened) => {
    const shrink = codec(weight);
    imagePreparation.codec = shrink;
    await members().addAttachments([file('frame.png', 'image/png', 1.2 * LIMIT)]);
    await settle();
    const [item] = callsOf(host, 'import_composer_attachments')[0]!.args.attachments as { name: string; mimeType: string; size: number }[];
    expect(item).toMatchObject({ name, mimeType: type, size: LIMIT / 2 });
    expect(draftAttachment()).toMatchObject({ name, type, uploadStatus: 'available', serverAttachmentId: 'att-1' });
    expect(Boolean(draftAttachment()!.transparencyRemoved)).toBe(whitened);
    expect(shrink.released).toBe(1);
  });

  it.each([
    ['a 30 MB GIF by its type limit', 'anim.gif', 'image/gif', 30 * MIB, 'anim.gif is too large. The current limit for this file type is 0.5 MB.'],
    ['a 600 MB video by its type limit', 'shot.mov', 'video/quicktime', 600 * MIB, 'shot.mov is too large. The current limit for this file type is 500 MB.'],
    [
      'a 100 MB video by what the import takes',
      'shot.mp4',
      'video/mp4',
      100 * MIB,
      "Attachment 'shot.mp4' is larger than 25 MB. Large media support packages need the Corvi-Server upload flow.",
    ],
  ])('refuses %s before reading a byte', async (_name, name, type, size, message) => {
    const { file: big, read } = claimed(name, type, size);
    await members().addAttachments([big]);
    expect(read).not.toHaveBeenCalled();
    expect(callsOf(host, 'import_composer_attachments')).toHaveLength(0);
    expect(failures()).toEqual([message]);
    expect(members().state.events.at(-1)!.error).toMatchObject({ title: 'Attachment Import Failed', recoveryActions: ['Choose another file', 'Open Settings'] });
  });

  it.each([
    ['en', 'You can attach up to 8 files to one message.'],
    ['zh-CN', '一条消息最多可附加 8 个文件。'],
  ] as const)('refuses the ninth attachment of a message in the interface language (%s)', async (language, message) => {
    useLocaleStore.getState().setPreference(language);
    try {
      await members().addAttachments(Array.from({ length: 8 }, (_, index) => file(`${index}.txt`, 'text/plain', 3)));
      await members().addAttachments([file('9.txt', 'text/plain', 3)]);
      expect(members().attachments).toHaveLength(8);
      expect(failures()).toEqual([message]);
    } finally {
      useLocaleStore.getState().setPreference('en');
    }
  });

  it('marks an image interrupted when the conversation changes while it is prepared', async () => {
    let open!: () => void;
    imagePreparation.codec = codec(() => LIMIT / 2, new Promise((resolve) => (open = () => resolve(undefined))));
    const adding = members().addAttachments([file('big.png', 'image/png', 2 * LIMIT)]);
    await vi.waitFor(() => expect(draftAttachment()?.uploadStatus).toBe('pending'));
    const first = members().activeSessionId;
    await members().selectSession(first === 'a' ? 'b' : 'a');
    open();
    await adding;
    expect(members().composerDrafts[first]!.attachments[0]).toMatchObject({
      uploadStatus: 'failed',
      uploadError: 'Image preparation interrupted; remove and attach it again',
    });
    expect(callsOf(host, 'import_composer_attachments')).toHaveLength(0);
  });
});

describe('capturing the current frame', () => {
  // A busy After Effects (or machine) is told on the chip, never by an empty strip.
  it('keeps the placeholder, failed with the time-out, when the live context comes too late', async () => {
    host.handle('execute_mcp_agent_tool', () => new Promise(() => {}));
    await expect(members().captureCurrentFrame()).rejects.toThrow('get_active_context timed out');
    expect(members().attachments).toEqual([
      expect.objectContaining({ name: 'Reference current frame', uploadStatus: 'failed', uploadError: 'get_active_context timed out', capture: {} }),
    ]);
  });
});

describe('removing attachments', () => {
  it('leaves no copy when the chip goes while the image is shrunk', async () => {
    let open!: () => void;
    imagePreparation.codec = codec(() => LIMIT / 2, new Promise((resolve) => (open = () => resolve(undefined))));
    const adding = members().addAttachments([file('big.png', 'image/png', 2 * LIMIT)]);
    await vi.waitFor(() => expect(draftAttachment()).toBeDefined());
    await members().removeAttachment(draftAttachment()!.id);
    open();
    await adding;
    expect(callsOf(host, 'import_composer_attachments')).toHaveLength(0);
    expect(composer.copies.size).toBe(0);
  });

  it('deletes the local copy at once and the server copy when the upload it outran ends', async () => {
    let finish!: () => void;
    host.handle('backend_upload_attachment_direct', async () => {
      await new Promise((resolve) => (finish = () => resolve(undefined)));
      return { ok: true, presignSupported: true, attachment: { id: 'att-late' } };
    });
    await members().addAttachments([file('notes.txt', 'text/plain', 5)]);
    await vi.waitFor(() => expect(draftAttachment()?.uploadStatus).toBe('uploading'));
    await members().removeAttachment(draftAttachment()!.id);
    expect(composer.copies.size).toBe(0);
    finish();
    await vi.waitFor(() => expect(composer.deletedServerIds).toEqual(['att-late']));
  });

  it('only drops a video the prompt named, never deleting the user file', async () => {
    host.handle('read_local_video_info', (args) => ({ name: 'take.mp4', type: 'video/mp4', size: 10, durationSeconds: 2, fps: 24, path: args.path }));
    const sent = await uploadBeforeSend(useWorkspaceStore, [], 'use "/home/ada/take.mp4"');
    useWorkspaceStore.setState({ attachments: sent });
    await members().removeAttachment(sent[0]!.id);
    expect(members().attachments).toEqual([]);
    expect(callsOf(host, 'delete_composer_attachment')).toHaveLength(0);
  });
});

describe('uploading', () => {
  it('joins a second request to the running upload', async () => {
    host.handle('backend_upload_attachment_direct', async () => ({ ok: false, presignSupported: false }));
    await members().addAttachments([file('a.txt', 'text/plain', 2)]);
    await settle();
    useWorkspaceStore.setState({ attachments: members().attachments.map((item) => ({ ...item, serverAttachmentId: undefined, uploadStatus: 'failed' as const })) });
    const id = draftAttachment()!.id;
    await Promise.all([members().retryAttachment(id), members().retryAttachment(id)]);
    expect(callsOf(host, 'backend_upload_attachment')).toHaveLength(2);
    expect(draftAttachment()).toMatchObject({ uploadStatus: 'available' });
  });

  it.each([
    ['a 413 for an image says the limit', { status: 413 }, 'image/png', 'Image exceeds the 0.5 MB limit'],
    ['any other refusal keeps its text', { status: 500 }, 'image/png', 'refused (500)'],
  ])('%s', async (_name, upload, type, message) => {
    removeFakeBridge();
    host = signedInHost();
    installRevisionedStore(host);
    playComposer(host, { upload });
    await members().addAttachments([file('small.png', type, 10)]);
    await settle();
    expect(draftAttachment()).toMatchObject({ uploadStatus: 'failed', uploadError: message });
  });

  it('takes a 501 as no presigned uploads and sends the file in one request', async () => {
    host.handle('backend_upload_attachment_direct', () => {
      throw JSON.stringify({ marker: 'corvi_backend_command_error_v1', code: 'not_implemented', message: 'no', status: 501, retryable: false });
    });
    await members().addAttachments([file('a.txt', 'text/plain', 2)]);
    await settle();
    expect(callsOf(host, 'backend_upload_attachment')[0]!.args.request).toMatchObject({ filename: 'a.txt', purpose: 'responses_input' });
    expect(draftAttachment()).toMatchObject({ uploadStatus: 'available', serverAttachmentId: 'att-1' });
  });

  it('applies one status change to the draft, queued messages, messages and parked drafts', async () => {
    const shared: ComposerAttachment = { id: 'x', name: 'x.txt', type: 'text/plain', size: 1, localPath: '/fake/attachments/x/x.txt', uploadStatus: 'pending' };
    composer.copies.set(shared.localPath!, { name: 'x.txt', type: 'text/plain', bytes: [1] });
    const active = members().activeSessionId;
    const other = active === 'a' ? 'b' : 'a';
    const message = { type: 'conversation.message', role: 'user', text: 'see', attachments: [{ id: 'x', name: 'x.txt', uploadStatus: 'pending' }] };
    useWorkspaceStore.setState({
      attachments: [shared],
      composerDrafts: { [other]: { draft: 'later', attachments: [shared], selectedReferences: [], selectedSkills: [] } },
      sessions: members().sessions.map((conversation) =>
        conversation.id === active ? { ...conversation, events: [message], queuedMessages: [{ id: 'q', draft: 'then', attachments: [shared] }] } : conversation,
      ),
    });
    await uploadAttachment(useWorkspaceStore, 'x');
    const conversation = members().sessions.find((item) => item.id === active)!;
    const statuses = [
      members().attachments[0],
      members().composerDrafts[other]!.attachments[0],
      (conversation.queuedMessages![0]!.attachments as ComposerAttachment[])[0],
      (conversation.events[0]!.attachments as ComposerAttachment[])[0],
    ].map((item) => [item!.uploadStatus, item!.serverAttachmentId]);
    expect(statuses).toEqual(Array(4).fill(['available', 'att-1']));
    expect(members().state.messages[0]).toMatchObject({ attachments: [{ uploadStatus: 'available' }] });
    await waitForPendingSaves();
    expect(store.account('user-7').conversations.get(active)!.events).toEqual([conversation.events[0]]);
  });
});

describe('before a send', () => {
  it('refuses a message whose local copy was cleared', async () => {
    await members().addAttachments([file('a.txt', 'text/plain', 2)]);
    await settle();
    composer.copies.clear();
    await expect(uploadBeforeSend(useWorkspaceStore, members().attachments, 'go')).rejects.toThrow('Local copy cleared. Select the file again before sending.');
  });

  it('takes the first two videos the prompt names', async () => {
    host.handle('read_local_video_info', (args) => ({ name: String(args.path).split('/').pop(), type: 'video/mp4', size: 10, durationSeconds: 3, fps: 25 }));
    const sent = await uploadBeforeSend(useWorkspaceStore, [], 'match /v/one.mp4, "/v/two two.mov" and /v/three.webm');
    expect(sent.map((item) => [item.localPath, item.source, item.mentionedInPrompt])).toEqual([
      ['/v/one.mp4', 'message', '/v/one.mp4'],
      ['/v/two two.mov', 'message', '/v/two two.mov'],
    ]);
    expect(callsOf(host, 'backend_upload_attachment_direct')).toHaveLength(0);
  });
});
