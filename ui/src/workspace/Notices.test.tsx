// @vitest-environment jsdom
import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { newConversation } from '../conversation/conversationRecord';
import { useWorkspaceStore } from '../stores/workspace';
import { initialMembers } from '../stores/workspaceState';
import { ModelUnavailableNotice } from './Notices';

afterEach(() => {
  cleanup();
  useWorkspaceStore.setState(initialMembers());
});

describe('the model notice', () => {
  it.each([
    ['a named entry', { 'corvi-pro': { displayName: 'Pro', description: '' } }, 'Pro'],
    ['a nameless entry', { 'corvi-pro': { displayName: '', description: '' } }, 'Corvi-Pro'],
    ['no entry', {}, 'Corvi-Pro'],
  ])('names the model by its display name with %s', (_, entries, name) => {
    useWorkspaceStore.setState({ modelCatalogEntries: entries });
    render(<ModelUnavailableNotice active={{ ...newConversation('T', [], 'corvi-pro'), modelUnavailable: true }} />);
    expect(screen.getByRole('status').textContent).toContain(`Switched to ${name} for the next turn.`);
  });
});
