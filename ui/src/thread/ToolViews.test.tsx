// @vitest-environment jsdom
import { cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { ThreadToolRecord } from '../conversation/model';
import { useWorkspaceStore } from '../stores/workspace';
import { initialMembers } from '../stores/workspaceState';
import { ToolDetails, ToolGroup } from './ToolViews';

afterEach(() => {
  cleanup();
  useWorkspaceStore.setState(initialMembers());
});

describe('the tool group', () => {
  it('draws a row per operation of a recovered batch of five and says "Retried" on both failed ones', () => {
    const batch: ThreadToolRecord = {
      call: { id: 'b', name: 'batch_ops', arguments: { ops: Array.from({ length: 5 }, (_, index) => ({ tool: 'set_layer', args: { name: `L${index}` } })) } },
      status: 'failed',
      recovered: true,
      error: {
        title: 'Batch failed',
        message: 'two failed',
        code: 'BATCH_FAILED',
        output: { ops: [0, 1, 2, 3, 4].map((index) => ({ index, ok: index % 2 === 0, ...(index % 2 ? { error: 'bad' } : {}) })) },
      },
    };
    const { getAllByTestId, getByRole } = render(<ToolGroup tools={[batch]} now={0} turnRunning={false} />);
    fireEvent.click(getByRole('button', { expanded: false }));
    const rows = getAllByTestId('batch-op-row').map((row) => row.textContent ?? '');
    expect(rows).toHaveLength(5);
    expect(rows.filter((row) => row.endsWith('Retried'))).toHaveLength(2);
    expect(getAllByTestId('tool-call-row').map((row) => row.dataset.status)).toEqual(['completed', 'recovered', 'completed', 'recovered', 'completed']);
  });
});

describe('the details of a call', () => {
  const secret = (fields: Partial<ThreadToolRecord>): ThreadToolRecord => ({
    call: { id: 'c', name: 'set_property', arguments: { apiKey: 'key-123', layer: 'Title' } },
    status: 'completed',
    result: { output: { password: 'pw-456', ok: true } },
    ...fields,
  });
  it.each([
    ['the call in developer mode', secret({}), true, false],
    ['an error envelope in developer mode', secret({ status: 'failed', error: { title: 'Failed', message: 'no', envelope: { token: 'tk-789', input: { apiKey: 'key-123' } } } }), true, false],
    // Shown as sent, the output stays the raw text.
    ['the arguments shown as they were sent', secret({ result: { output: 'done' } }), false, true],
  ])('mask the secrets of %s', (_, tool, developerMode, showPayload) => {
    useWorkspaceStore.setState({ settings: { ...useWorkspaceStore.getState().settings, developerMode } });
    const { container } = render(<ToolDetails tool={tool} now={0} showPayload={showPayload} />);
    const shown = container.textContent ?? '';
    for (const value of ['key-123', 'pw-456', 'tk-789']) expect(shown).not.toContain(value);
    expect(shown).toContain('••••');
  });
});
