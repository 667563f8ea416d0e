// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, removeFakeBridge } from '../../test/fakeBridge';
import {
  clearAttachmentCache,
  clipboardFiles,
  deleteComposerAttachment,
  executeAgentTool,
  getCorviRuntimeStatus,
  listConversations,
  listAccountMemory,
  showMainWindow,
} from '.';

afterEach(() => {
  removeFakeBridge();
  vi.useRealTimers();
});

const config = { baseUrl: 'https://api.example', installationId: 'i', modelId: 'corvi-lite' };

describe('native command wrappers', () => {
  it('behave as documented outside the desktop host', async () => {
    expect(await showMainWindow()).toBe(false);
    expect(await clipboardFiles()).toEqual([]);
    expect(await listConversations(config)).toBeUndefined();
    await expect(listAccountMemory('u')).rejects.toThrow('Memory requires the desktop host');
    const cleared = vi.fn();
    window.addEventListener('corvi-attachment-cache-cleared', cleared);
    await expect(clearAttachmentCache([])).rejects.toThrow('Desktop host unavailable.');
    expect(cleared).toHaveBeenCalledOnce();
  });

  it('send exactly the documented arguments', async () => {
    const bridge = installFakeBridge();
    await deleteComposerAttachment('   ');
    expect(bridge.invoke).not.toHaveBeenCalled();

    await executeAgentTool({ toolName: 'corvi_reference_resolve' });
    await executeAgentTool({ toolName: 'ae_layers' });
    await listConversations(config, { page: true });
    await listConversations(config, { archived: true, page: true, cursor: 'c2' });
    expect(bridge.invoke.mock.calls).toEqual([
      ['ae_reference_resolve', { request: { toolName: 'corvi_reference_resolve' } }],
      ['execute_mcp_agent_tool', { request: { toolName: 'ae_layers' } }],
      ['backend_list_conversations', { config, page: true }],
      ['backend_list_conversations', { config, archived: 'only', page: true, cursor: 'c2' }],
    ]);
  });

  it('gives up on the runtime status after 10 s', async () => {
    vi.useFakeTimers();
    const bridge = installFakeBridge();
    bridge.invoke.mockImplementation(() => new Promise(() => {}));
    const status = getCorviRuntimeStatus().catch((error: Error) => error.message);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(await status).toBe('AE project status timed out');
  });

  it('reads pasted file bytes only when asked', async () => {
    const bridge = installFakeBridge();
    bridge.invoke.mockImplementation(async (command) =>
      command === 'clipboard_files' ? [{ path: '/tmp/a.png', name: 'a.png', size: 3, mimeType: 'image/png' }] : [1, 2, 3],
    );
    const [file] = await clipboardFiles();
    expect([file!.name, file!.type, file!.size]).toEqual(['a.png', 'image/png', 3]);
    expect(bridge.invoke).toHaveBeenCalledTimes(1);
    expect(new Uint8Array(await file!.arrayBuffer())).toEqual(new Uint8Array([1, 2, 3]));
    expect(bridge.invoke).toHaveBeenLastCalledWith('read_clipboard_file', { path: '/tmp/a.png' });
  });
});
