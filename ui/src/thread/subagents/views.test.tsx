// @vitest-environment jsdom
import { cleanup, fireEvent, render, within } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { SubagentRecord, SubagentStep } from '../../conversation/model';
import { BackgroundNotice, OpenSubagentRecord, SubagentPills } from './SubagentPills';
import { SubagentRecordDialog } from './SubagentRecordDialog';

afterEach(cleanup);

const NOW = Date.parse('2026-01-01T10:00:30.000Z');
const agent = (fields: Partial<SubagentRecord> = {}): SubagentRecord => ({
  id: 'a1',
  agentType: 'corvi:reader',
  task: 'Read the project',
  startedAt: '2026-01-01T10:00:00.000Z',
  status: 'running',
  ...fields,
});

describe('subagent pills', () => {
  it('keeps a JSON report out of the pill and shows it in the record dialog', () => {
    const done = agent({ status: 'completed', durationMs: 9_000, summary: '{"layers": 3}', name: 'Noor' });
    const opened: string[] = [];
    const { getByRole, getByTestId } = render(
      <OpenSubagentRecord.Provider value={(id) => opened.push(id)}>
        <SubagentPills agents={[done]} now={NOW} questionPending={false} />
      </OpenSubagentRecord.Provider>,
    );
    const toggle = getByRole('button', { name: /^Noor the Reader · 0:09 · Completed$/ });
    fireEvent.click(toggle);
    expect(getByTestId('subagent-pill-body').textContent).not.toContain('layers');
    fireEvent.click(getByRole('button', { name: 'Open Noor’s record' }));
    expect(opened).toEqual(['a1']);
    expect(toggle.getAttribute('aria-expanded')).toBe('true');

    const dialog = render(<SubagentRecordDialog agent={done} now={NOW} open onClose={() => {}} />);
    const record = within(dialog.getByTestId('subagent-record'));
    expect(record.getByText('Noor’s record')).toBeTruthy();
    expect(record.getByTestId('markdown').textContent).toContain('{"layers": 3}');
    expect(document.activeElement?.getAttribute('aria-label')).toBe('Close');
  });

  it('lists 12 of 13 steps until asked, and shows a step still running after the end as failed', () => {
    const steps: SubagentStep[] = Array.from({ length: 13 }, (_, index) => ({ id: `s${index}`, toolName: 'get_project_info', status: index === 0 ? 'running' : 'completed' }));
    const { getByRole, getAllByTestId } = render(<SubagentPills agents={[agent({ status: 'failed', steps })]} now={NOW} questionPending={false} />);
    fireEvent.click(getByRole('button', { expanded: false }));
    expect(getAllByTestId('subagent-step')).toHaveLength(12);
    expect(getAllByTestId('subagent-step')[0]!.dataset.status).toBe('failed');
    fireEvent.click(getByRole('button', { name: 'Show all 13 steps' }));
    expect(getAllByTestId('subagent-step')).toHaveLength(13);
  });

  it('marks a collaborator that waits for the user', () => {
    const waiting = agent({ currentTool: 'request_user_input', steps: [{ id: 's', toolName: 'request_user_input', status: 'running' }] });
    const { getByTestId, queryByTestId } = render(<SubagentPills agents={[waiting]} now={NOW} questionPending />);
    expect(getByTestId('subagent-pill').dataset.status).toBe('waiting');
    const inline = getByTestId('subagent-inline-status');
    expect(inline.textContent).toBe('Waiting for input0:30');
    expect(inline.querySelector('[data-state]')?.getAttribute('data-state')).toBe('stopped');
    expect(queryByTestId('agent-running-ring')).toBeNull();
    expect(getByTestId('subagent-status-row').querySelector('.bg-tertiary')).not.toBeNull();
  });

  it.each([
    ['a finished background collaborator', agent({ background: true, status: 'completed' }), true],
    ['a finished foreground one', agent({ status: 'completed' }), false],
  ])('says "No steps reported yet." when opened without steps for %s', (_, finished, says) => {
    const pills = render(<SubagentPills agents={[finished]} now={NOW} questionPending={false} />);
    const pill = pills.getByTestId('subagent-pill');
    if (pill instanceof HTMLDetailsElement) {
      pill.open = true;
      fireEvent(pill, new Event('toggle'));
    } else fireEvent.click(within(pill).getAllByRole('button').at(-1)!);
    expect(pills.getByTestId('subagent-pill-body').textContent!.includes('No steps reported yet.')).toBe(says);
  });

  it('draws a background collaborator as a disclosure and its failure with a readable reason', () => {
    const stopped = agent({ background: true, status: 'stopped', reason: '已按要求停止', name: 'Mia' });
    const pills = render(<SubagentPills agents={[stopped, agent({ id: 'a2', background: true, name: 'Lu' })]} now={NOW} questionPending={false} />);
    const [first, second] = pills.getAllByTestId('subagent-pill');
    expect(first!.tagName).toBe('DETAILS');
    expect(first!.querySelector('summary')!.textContent).toBe('Mia was stopped · Stopped as requested');
    expect(second!.querySelector('summary')!.textContent).toBe('Lu · Read the projectIn background0:30');
    pills.unmount();

    const notice = render(<BackgroundNotice agent={agent({ status: 'completed', durationMs: 65_000, task: 'Read `/tmp/a.aep` fully' })} now={NOW} />);
    expect(notice.getByTestId('background-agent-notice').textContent).toBe('Ava finished · Read fully1:05');
  });
});
