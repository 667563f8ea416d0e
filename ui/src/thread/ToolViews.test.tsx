// @vitest-environment jsdom
import { cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { ThreadToolRecord } from '../conversation/model';
import { ToolGroup } from './ToolViews';

afterEach(cleanup);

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
