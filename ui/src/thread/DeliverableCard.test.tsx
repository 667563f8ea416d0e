// @vitest-environment jsdom
import { cleanup, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../fake-bridge/fakeHost';
import { removeFakeBridge } from '../test/fakeBridge';
import { callsOf, signedInHost } from '../test/signedIn';
import { setWorkspaceHooks, workspaceHooks } from '../stores/workspaceState';
import { DeliverableCard, WIDE_CARD_PX } from './DeliverableCard';
import type { DeliveredFile } from './deliverables';
import { PathLink } from './PathLink';

let host: FakeHost;
const runTask = vi.fn(async () => {});
const originalRunTask = workspaceHooks.runTask;
const writeText = vi.fn(async () => {});

beforeEach(() => {
  host = signedInHost();
  runTask.mockClear();
  writeText.mockClear();
  setWorkspaceHooks({ runTask });
  Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  setWorkspaceHooks({ runTask: originalRunTask });
  removeFakeBridge();
});

// The native side's descriptions, by path.
function describeAs(descriptions: Record<string, Record<string, unknown>>) {
  host.handle('describe_local_files', (args) => (args.paths as string[]).map((path) => ({ path, exists: false, ...descriptions[path] })));
}

const cardWidth = (width: number) => vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockReturnValue({ width } as DOMRect);
// Button names as read aloud: the label, else the text without hidden icons.
function buttons(element: HTMLElement): string[] {
  return within(element)
    .getAllByRole('button')
    .map((button) => {
      const copy = button.cloneNode(true) as HTMLElement;
      copy.querySelectorAll('[aria-hidden="true"], .material-symbol').forEach((hidden) => hidden.remove());
      return button.getAttribute('aria-label') ?? copy.textContent ?? '';
    });
}

describe('the deliverable card', () => {
  // An agent-given name with a right-to-left override would read
  // "report4pm.pdf"; the card and a path link in the answer show the control.
  it('shows a file name with its bidi control written out', async () => {
    const path = '/d/generated/report\u202Efdp.mp4';
    describeAs({ [path]: { exists: true, kind: 'video', size: 10 } });
    render(
      <>
        <DeliverableCard files={[{ path, projectDirectory: '/proj' }]} />
        <PathLink path={path} />
      </>,
    );
    const row = await screen.findByTestId('deliverable-file');
    expect(row.textContent).toContain('report<U+202E>fdp.mp4');
    expect(screen.getByTestId('path-link').textContent).toBe('report<U+202E>fdp.mp4');
    expect(document.body.textContent).not.toContain('\u202E');
  });

  it.each([
    ['narrow', WIDE_CARD_PX - 1, ['Run in AE']],
    ['wide', WIDE_CARD_PX, ['Run in AE', 'Add to Dock', 'Show in folder']],
  ])('offers one %s script its main action, and the Dock and folder only when wide', async (_name, width, expected) => {
    cardWidth(width);
    describeAs({ '/d/run.jsx': { exists: true, kind: 'script', size: 2048 } });
    render(<DeliverableCard files={[{ path: '/d/run.jsx', projectDirectory: '/proj' }]} />);
    const row = await screen.findByTestId('deliverable-file');
    expect(buttons(row)).toEqual(expected);
    expect(row.textContent).toContain('2.0 KB');
    expect(screen.queryByText(/Delivered/)).toBeNull();
    fireEvent.click(within(row).getByRole('button', { name: 'Run in AE' }));
    expect(runTask).toHaveBeenCalledWith('Execute this script file in After Effects: "/d/run.jsx".', {});
    expect(callsOf(host, 'describe_local_files').map((call) => call.args)).toEqual([{ paths: ['/d/run.jsx'], aeProjectDirectory: '/proj' }]);
  });

  it('counts two files, reveals only the existing one and offers "Copy path" on the missing one', async () => {
    describeAs({ '/d/a.png': { exists: true, kind: 'image', size: 10, width: 64, height: 32 } });
    render(<DeliverableCard files={[{ path: '/d/a.png' }, { path: '/d/gone.mov' }]} />);
    expect((await screen.findByText('Delivered 2 files')).tagName).toBe('SPAN');
    const [present, missing] = screen.getAllByTestId('deliverable-file');
    expect(present!.textContent).toContain('10 B · 64×32');
    expect(missing!.dataset.missing).toBe('true');
    expect(missing!.textContent).toContain('File not found. It may have been moved or deleted.');
    fireEvent.click(screen.getByRole('button', { name: 'Show all in folder' }));
    await waitFor(() => expect(callsOf(host, 'opener:reveal_item_in_dir').map((call) => call.args.path)).toEqual([['/d/a.png']]));
    expect(buttons(missing!)).toEqual(['Copy path']);
    fireEvent.click(within(missing!).getByRole('button', { name: 'Copy path' }));
    expect(writeText).toHaveBeenCalledWith('/d/gone.mov');
  });

  it('drops a description that arrives after the files changed', async () => {
    const answers: ((value: unknown) => void)[] = [];
    host.handle('describe_local_files', () => new Promise((resolve) => answers.push(resolve)));
    const first: DeliveredFile[] = [{ path: '/d/old.txt' }];
    const { rerender } = render(<DeliverableCard files={first} />);
    await waitFor(() => expect(answers).toHaveLength(1));
    rerender(<DeliverableCard files={[{ path: '/d/new.txt' }]} />);
    await waitFor(() => expect(answers).toHaveLength(2));
    answers[1]!([{ path: '/d/new.txt', exists: true, kind: 'other', size: 5 }]);
    await screen.findByText('new.txt');
    answers[0]!([{ path: '/d/old.txt', exists: true, kind: 'other', size: 5 }]);
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(screen.queryByText('old.txt')).toBeNull();
    expect(screen.getAllByTestId('deliverable-file')).toHaveLength(1);
  });

  it('asks before replacing an installed Skill of the same name, then installs it once', async () => {
    describeAs({ '/d/my-skill': { exists: true, kind: 'skill', displayName: 'My Skill', summary: 'Does things', destinationExists: true } });
    render(<DeliverableCard files={[{ path: '/d/my-skill' }]} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Add to Corvi Skills' }));
    const dialog = await screen.findByTestId('replace-skill-dialog');
    expect(within(dialog).getByRole('heading').textContent).toBe('Replace the installed “my-skill” Skill?');
    expect(callsOf(host, 'install_local_skill')).toHaveLength(0);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Add to Corvi Skills' }));
    await screen.findByText('Added · Available in new sessions');
    expect(callsOf(host, 'install_local_skill').map((call) => call.args.sourceDir)).toEqual(['/d/my-skill']);
  });

  it('shows the action failure note when "Copy expression" reads a file that is not an expression', async () => {
    describeAs({ '/d/x.txt': { exists: true, kind: 'expression' } });
    host.handle('read_local_delivery_expression', () => {
      throw 'Expected an expression text file.';
    });
    render(<DeliverableCard files={[{ path: '/d/x.txt' }]} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Copy expression' }));
    expect((await screen.findByRole('alert')).textContent).toBe('Could not complete this action. Try again.');
    expect(writeText).not.toHaveBeenCalled();
  });

  it('shows a Skill cover from its bytes and releases the object address when it goes away', async () => {
    const made: string[] = [];
    const revoked: string[] = [];
    Object.assign(URL, {
      createObjectURL: vi.fn(() => {
        made.push(`blob:cover-${made.length}`);
        return made.at(-1)!;
      }),
      revokeObjectURL: vi.fn((url: string) => revoked.push(url)),
    });
    describeAs({ '/d/s': { exists: true, kind: 'skill', coverPath: '/d/s/cover.png', installed: true } });
    host.handle('read_local_image_reference', () => ({ bytes: [137, 80, 78, 71], mimeType: 'image/png' }));
    const { container, unmount } = render(<DeliverableCard files={[{ path: '/d/s' }]} />);
    await waitFor(() => expect(container.querySelector('img')?.getAttribute('src')).toBe('blob:cover-0'));
    expect(screen.getByRole('button', { name: 'View in settings' })).toBeTruthy();
    unmount();
    expect(revoked).toEqual(['blob:cover-0']);
  });
});
