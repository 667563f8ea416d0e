// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { t } from '../foundation/locale';
import type { AeReference } from '../stores/composerDraft';
import { useWorkspaceStore } from '../stores/workspace';
import { initialMembers, type RuntimeStatus } from '../stores/workspaceState';
import { useOverlayStore } from '../app/overlays';
import { StartCard } from './StartCard';

afterEach(() => {
  cleanup();
  useWorkspaceStore.setState(initialMembers());
});

const comp = { id: 'c', type: 'comp', kind: 'comp', compName: 'Main', label: 'Main' } as AeReference;
const examples = () => screen.getAllByRole('button').filter((button) => button.dataset.testid?.startsWith('empty-hub-example-'));

describe('the start card', () => {
  it.each([
    [{ aeConnection: 'checking', label: '' }, [], 'checking', 3, false],
    [{ aeConnection: 'disconnected', label: '' }, [], 'disconnected', 3, false],
    [{ aeConnection: 'connected', label: '' }, [], 'no_comp', 3, true],
    [{ aeConnection: 'connected', label: '' }, [comp], 'with_comp', 4, true],
  ] as const)('%j with %j comps is %s', (status, references, mode, count, enabled) => {
    useWorkspaceStore.setState({ runtimeStatus: status as RuntimeStatus, liveReferences: [...references] });
    render(<StartCard conversationId="a" avatar="corvi" />);
    expect(screen.getByTestId('empty-hub').dataset.hubMode).toBe(mode);
    expect(examples()).toHaveLength(count);
    expect(examples().every((button) => (button as HTMLButtonElement).disabled === !enabled)).toBe(true);
    expect(!!screen.queryByTestId('empty-hub-connect')).toBe(mode === 'disconnected');
    if (mode === 'with_comp') expect(screen.getByText(t('onboarding.hub.withComp', { comp: 'Main' }))).toBeTruthy();
  });

  it('appends an example to the draft without sending, and the connect button opens onboarding at the AE step', () => {
    useWorkspaceStore.setState({ runtimeStatus: { aeConnection: 'connected', label: '' }, draft: 'First line' });
    const { unmount } = render(<StartCard conversationId="a" avatar="corvi" />);
    fireEvent.click(screen.getByTestId('empty-hub-example-structure'));
    expect(useWorkspaceStore.getState().draft).toContain('First line');
    expect(useWorkspaceStore.getState().draft).toContain(t('onboarding.hub.example.structure.prompt'));
    expect(useWorkspaceStore.getState().isRunning).toBe(false);
    unmount();
    useWorkspaceStore.setState({ runtimeStatus: { aeConnection: 'disconnected', label: '' } });
    render(<StartCard conversationId="a" avatar="corvi" />);
    fireEvent.click(screen.getByTestId('empty-hub-connect'));
    expect(useOverlayStore.getState()).toMatchObject({ onboardingOpen: true, onboardingStep: 'ae' });
  });
});
