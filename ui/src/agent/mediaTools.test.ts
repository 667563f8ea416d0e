// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ConversationEvent } from '../conversation/model';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { BACKEND_ERROR_MARKER } from '../foundation/backendError';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost } from '../test/signedIn';
import { clientJobId, designPrompt, generate3d, generateImage, type MediaContext, uploadReferencePaths } from './mediaTools';

const config = { baseUrl: 'https://corvi.test', installationId: 'inst', modelId: 'model' };
const backendError = (code: string, status: number | null) =>
  JSON.stringify({ marker: BACKEND_ERROR_MARKER, code, message: `backend said ${code}`, status, retryable: false });

let host: FakeHost;
let events: ConversationEvent[];
// Clock readings at each poll, to see the waits between them.
let pollTimes: number[];

function context(extra: Partial<MediaContext> = {}): MediaContext {
  return {
    backendConfig: config,
    localRunId: 'run/42',
    onUiEvent: (event) => events.push(event),
    projectDirectory: async () => '/projects/a',
    ...extra,
  };
}
const TOOLS = { generate_image: generateImage, design_image_prompt: designPrompt, generate_3d: generate3d };
const run = (name: keyof typeof TOOLS, args: Record<string, unknown>, extra?: Partial<MediaContext>) =>
  TOOLS[name]({ id: 'call-1', name, arguments: args, rawPayload: {} }, context(extra));

// Answers each poll with the next job of `jobs`, repeating the last one.
function polls(command: string, jobs: Record<string, unknown>[]) {
  let next = 0;
  host.handle(command, () => {
    pollTimes.push(Date.now());
    return jobs[Math.min(next++, jobs.length - 1)];
  });
}
const waits = () => pollTimes.map((time, at) => time - (at === 0 ? 0 : pollTimes[at - 1]!));

beforeEach(() => {
  vi.useFakeTimers({ now: 0 });
  host = signedInHost();
  events = [];
  pollTimes = [];
});
afterEach(() => {
  vi.useRealTimers();
  removeFakeBridge();
});

describe('generate_image', () => {
  it('stops waiting after 6 minutes, naming the job, without cancelling it', async () => {
    host.handle('backend_create_image_job', () => ({ id: 'job-1', status: 'queued' }));
    polls('backend_get_image_job', [{ id: 'job-1', status: 'running' }]);
    const answer = run('generate_image', { prompt: 'A fox' });
    await vi.advanceTimersByTimeAsync(7 * 60_000);
    expect(await answer).toMatchObject({
      status: 'failed',
      output: { error: { code: 'IMAGE_PROVIDER_TIMEOUT', message: 'Image job job-1 did not finish within 6 minutes.' } },
    });
    expect(JSON.stringify(await answer)).toContain('(job id job-1); do not regenerate');
    expect(waits().every((wait) => wait >= 1500)).toBe(true);
    expect(host.calls.filter((call) => /cancel/.test(call.command))).toEqual([]);
  });

  it('ends the sleep at once on a stop and answers cancelled with the job id', async () => {
    const stop = new AbortController();
    host.handle('backend_create_image_job', () => ({ id: 'job-2', status: 'running' }));
    polls('backend_get_image_job', [{ status: 'running' }]);
    const answer = run('generate_image', { prompt: 'A fox' }, { signal: stop.signal });
    await vi.advanceTimersByTimeAsync(500);
    stop.abort();
    expect(await answer).toMatchObject({
      output: { error: { code: 'IMAGE_GENERATION_CANCELLED', message: 'Image generation was cancelled (job id job-2).' } },
    });
    expect(pollTimes).toEqual([]);
  });

  it('lets pollAfterMs lengthen the wait but never shorten it below 1.5 s', async () => {
    host.handle('backend_create_image_job', () => ({ id: 'job-3', status: 'queued', pollAfterMs: 100 }));
    polls('backend_get_image_job', [
      { status: 'running', pollAfterMs: 5000 },
      { status: 'running' },
      { status: 'running', pollAfterMs: 10 },
      { status: 'succeeded', result: { images: [{ id: 'img', url: 'https://x/i.png', width: 64, height: 32, quality: 'high' }], usage: { credits: 3 } } },
    ]);
    host.handle('backend_download_image_job_result', () => ({ path: '/out/i.png', attachmentId: 'att-1' }));
    const answer = run('generate_image', { prompt: ' A fox ', verbose: true, size: 'poster', background: 'green' });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(waits()).toEqual([1500, 5000, 5000, 1500]);
    expect(await answer).toMatchObject({
      status: 'completed',
      output: {
        summary: 'Generated an image (high) and saved it locally.',
        data: { attachmentId: 'att-1', path: '/out/i.png', width: 64, credits: 3, clientJobId: 'run42:call-1', mode: 'standard', prompt: 'A fox', size: 'square', jobId: 'job-3' },
      },
    });
    expect(callsOf(host, 'backend_create_image_job')[0]!.args.request).toMatchObject({ size: 'square', background: 'opaque', purpose: 'asset' });
    expect(callsOf(host, 'backend_download_image_job_result')[0]!.args.request).toEqual({ jobId: 'job-3', url: 'https://x/i.png', imageId: 'img', localRunId: 'run/42' });
    expect(events.map((event) => event.phase)).toEqual(['queued', 'generating', 'generating', 'generating', 'generating', 'downloading']);
    expect(events.at(-1)).toMatchObject({ type: 'tool.progress', callId: 'call-1', progress: 0.95, etaSeconds: 0, meta: { width: 64, height: 32 } });
  });

  it.each([
    ['status 503 with an unknown code', () => Promise.reject(backendError('mystery', 503)), 'PROVIDER_CAPACITY_EXHAUSTED'],
    ['"insufficient_quota" with status 400', () => Promise.reject(backendError(' Insufficient_Quota ', 400)), 'PROVIDER_CAPACITY_EXHAUSTED'],
    ['a failed job out of capacity', () => ({ id: 'j', status: 'failed', error: { code: 'credit_balance_exhausted' } }), 'PROVIDER_CAPACITY_EXHAUSTED'],
    ['status 400 with another code', () => Promise.reject(backendError('bad_request', 400)), 'IMAGE_GENERATION_FAILED'],
    ['insufficient credits', () => Promise.reject(backendError('insufficient_credits', 402)), 'INSUFFICIENT_CREDITS'],
    ['a backend time-out', () => Promise.reject(backendError('response_timeout', null)), 'IMAGE_PROVIDER_TIMEOUT'],
  ])('classes %s', async (_name, create, code) => {
    host.handle('backend_create_image_job', create);
    const answer = await run('generate_image', { prompt: 'A fox' });
    expect(answer).toMatchObject({ status: 'failed', output: { error: { code }, execution: { outcome: 'not_started' } } });
    if (code === 'PROVIDER_CAPACITY_EXHAUSTED') {
      expect(answer.status === 'failed' && answer.error).toMatchObject({
        message: 'Please notify the administrator.',
        hint: 'Wait until provider capacity returns, then call generate_image again; do not retry immediately.',
      });
    }
  });

  it.each([
    ['a blank prompt', { prompt: ' ' }, 'IMAGE_GENERATION_FAILED'],
    ['"hard" with a blank reason', { prompt: 'x', mode: 'hard', modeReason: ' ' }, 'INVALID_TOOL_ARGUMENTS'],
    ['a reuse without allow', { prompt: 'x', reuse: { fresh: true } }, 'INVALID_TOOL_ARGUMENTS'],
    ['nine reference paths', { prompt: 'x', referencePaths: Array(9).fill('/a.png') }, 'INVALID_TOOL_ARGUMENTS'],
  ])('refuses %s before uploading or creating anything', async (_name, args, code) => {
    const answer = await run('generate_image', { referencePaths: ['/a.png'], ...args });
    expect(answer).toMatchObject({ status: 'failed', output: { error: { code } } });
    expect(host.calls.filter((call) => call.command.startsWith('backend_') || call.command.startsWith('read_local'))).toEqual([]);
  });

  it('sends reuse with allow false when the account turned reuse off', async () => {
    host.handle('backend_create_image_job', () => Promise.reject(backendError('bad_request', 400)));
    await run('generate_image', { prompt: 'x', reuse: { allow: true } }, { backendConfig: { ...config, imageReuseEnabled: false } });
    expect(callsOf(host, 'backend_create_image_job')[0]!.args.request).toMatchObject({ reuse: { allow: false } });
  });
});

describe('reference uploads', () => {
  beforeEach(() => {
    host.handle('read_local_image_reference', ({ request }) => ({ bytes: [1, 2, 3], mimeType: 'image/png', filename: `${String((request as { path: string }).path).slice(1)}` }));
    host.handle('import_composer_attachments', ({ attachments }) => ({
      attachments: (attachments as { name: string }[]).map((entry) => ({ localPath: `/staged/${entry.name}` })),
    }));
  });

  it('uploads each distinct path once and always deletes the staged copy', async () => {
    let uploads = 0;
    host.handle('backend_upload_attachment_direct', () => (++uploads === 1 ? { ok: true, attachment: { id: 'att-a' } } : { ok: false }));
    await expect(uploadReferencePaths(config, ['/a.png', '/a.png', '/b.png'], '/p')).rejects.toThrow('Reference image upload did not complete.');
    expect(callsOf(host, 'read_local_image_reference').map((call) => call.args.request)).toEqual([
      { path: '/a.png', aeProjectDirectory: '/p' },
      { path: '/b.png', aeProjectDirectory: '/p' },
    ]);
    expect(callsOf(host, 'delete_composer_attachment').map((call) => call.args.request)).toEqual([{ localPath: '/staged/a.png' }, { localPath: '/staged/b.png' }]);
  });

  it('answers a failed upload as a reference failure without creating a job', async () => {
    host.handle('backend_upload_attachment_direct', () => Promise.reject(backendError('payload_too_large', 413)));
    const answer = await run('generate_image', { prompt: 'x', referencePaths: ['/a.png'] });
    expect(answer).toMatchObject({ output: { error: { code: 'IMAGE_REFERENCE_FAILED', message: 'backend said payload_too_large' } } });
    expect(callsOf(host, 'backend_create_image_job')).toEqual([]);
  });
});

describe('design_image_prompt', () => {
  it.each([
    [() => ({ elements: [{}, {}] }), 'completed', 'Compiled 2 production image prompts.'],
    [() => Promise.reject(backendError('connect_timeout', null)), 'IMAGE_PROMPT_TIMEOUT', 'backend said connect_timeout'],
    [() => Promise.reject(backendError('x', 503)), 'PROVIDER_CAPACITY_EXHAUSTED', 'Please notify the administrator.'],
  ])('answers %#', async (design, outcome, words) => {
    host.handle('backend_design_image_prompt', design);
    const answer = await run('design_image_prompt', { brief: ' a logo ', transparent: true, referenceAttachmentIds: ['a', '', 3] });
    expect(callsOf(host, 'backend_design_image_prompt')[0]!.args.request).toEqual({
      brief: 'a logo',
      purpose: 'asset',
      background: 'transparent',
      referenceAttachmentIds: ['a'],
      localRunId: 'run/42',
    });
    if (answer.status === 'completed') expect(answer.output).toMatchObject({ summary: words });
    else expect([answer.output.error?.code, answer.error.message]).toEqual([outcome, words]);
  });
});

describe('generate_3d', () => {
  it.each([
    ['both a prompt and an image', { prompt: 'a cup', imageAttachmentId: 'att' }],
    ['neither', { purpose: 'asset' }],
    ['too few faces', { prompt: 'a cup', maxFaces: 39_999 }],
  ])('refuses %s before anything reaches the backend', async (_name, args) => {
    const answer = await run('generate_3d', args);
    expect(answer).toMatchObject({ output: { error: { code: 'INVALID_TOOL_ARGUMENTS', message: '请选择一张图片或填写描述，并检查生成参数。' } } });
    expect(host.calls.filter((call) => call.command.startsWith('backend_'))).toEqual([]);
  });

  it('polls between 1.5 and 8 s and gives up after 12 minutes naming the job', async () => {
    host.handle('backend_create_3d_job', () => ({ id: 'm-1', status: 'queued', pollAfterMs: 60_000 }));
    polls('backend_get_3d_job', [{ status: 'running', pollAfterMs: 10 }, { status: 'running' }]);
    const answer = run('generate_3d', { prompt: 'a cup' });
    await vi.advanceTimersByTimeAsync(13 * 60_000);
    expect(waits().slice(0, 3)).toEqual([8000, 1500, 2000]);
    expect(await answer).toMatchObject({ output: { error: { code: 'GENERATION_3D_TIMEOUT', message: '生成还在进行，请稍后查看。' } } });
    expect(JSON.stringify(await answer)).toContain('"jobId":"m-1"');
    expect(callsOf(host, 'backend_create_3d_job')[0]!.args.request).toEqual({
      clientJobId: 'run42:call-1',
      prompt: 'a cup',
      maxFaces: 50_000,
      textured: true,
      purpose: 'asset',
      localRunId: 'run/42',
    });
  });

  it('downloads a finished model, and answers a stop as cancelled with the job id', async () => {
    host.handle('backend_create_3d_job', () => ({ id: 'm-2', status: 'succeeded' }));
    host.handle('backend_download_3d_job_result', () => ({ path: '/out/m.glb' }));
    expect(await run('generate_3d', { imageAttachmentId: 'att' })).toMatchObject({ status: 'completed', output: { summary: '立体素材已生成。', data: { path: '/out/m.glb' } } });

    const stop = new AbortController();
    host.handle('backend_create_3d_job', () => ({ id: 'm-3', status: 'running' }));
    const answer = run('generate_3d', { imageAttachmentId: 'att' }, { signal: stop.signal });
    await vi.advanceTimersByTimeAsync(100);
    stop.abort();
    expect(await answer).toMatchObject({ output: { error: { code: 'GENERATION_3D_CANCELLED', message: '已停止等待生成。' } } });
    expect(JSON.stringify(await answer)).toContain('"jobId":"m-3"');
  });
});

describe('clientJobId', () => {
  it.each([
    ['run-1', 'call-1', 'run-1:call-1'],
    [undefined, 'c', 'run:c'],
    ['a/very/long/run/identifier', 'x'.repeat(50), `averylongrun:${'x'.repeat(40)}`],
    ['r', 'toolu_01:ab.cd', 'r:toolu_01abcd'],
  ])('%s and %s → %s', (runId, callId, expected) => expect(clientJobId(runId, callId)).toBe(expected));
});
