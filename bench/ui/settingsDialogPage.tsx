// The page the settings dialog benchmark drives: the settings dialog, and as
// its peer the same General page in a bare modal, each opened by a click and
// timed until the page is painted.
import { useState } from 'react';
import { createRoot } from 'react-dom/client';
import { Modal } from '../../ui/src/primitives/Modal';
import { GeneralPage } from '../../ui/src/settings/GeneralPage';
import { SettingsDialog } from '../../ui/src/settings/SettingsDialog';
import { useWorkspaceStore } from '../../ui/src/stores/workspace';

const REMOTE = { status: { tone: 'idle' as const, message: '' } };
let setPeer: (value: { open: boolean; key: number }) => void = () => {};

function Peer() {
  const [state, set] = useState({ open: false, key: 0 });
  setPeer = set;
  return (
    <Modal open={state.open} onClose={() => set({ ...state, open: false })} titleId="peer-title" className="corvi-settings-frame">
      <h2 id="peer-title">General</h2>
      <div className="corvi-settings-page">
        <div className="corvi-settings-content" key={state.key} data-testid="peer-page">
          <GeneralPage remote={REMOTE} />
        </div>
      </div>
    </Modal>
  );
}

useWorkspaceStore.setState({ hydrated: true, refreshRuntimeStatus: async () => {} });
createRoot(document.getElementById('root')!).render(
  <>
    <button type="button" id="open-ours" onClick={() => useWorkspaceStore.getState().setSettingsOpen(true)}>
      Settings
    </button>
    <button type="button" id="open-peer" onClick={() => setPeer({ open: true, key: Date.now() })}>
      Peer
    </button>
    <SettingsDialog />
    <Peer />
  </>,
);

const painted = () => new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
async function until(found: () => boolean): Promise<void> {
  while (!found()) await new Promise((resolve) => requestAnimationFrame(resolve));
}
// Until the finite animations under way (a dialog opening, a page fading in)
// have ended.
const settled = () =>
  Promise.all(
    document
      .getAnimations()
      .filter((animation) => animation.effect?.getComputedTiming().iterations !== Infinity)
      .map((animation) => animation.finished.catch(() => {})),
  );
const present = (css: string) => () => document.querySelector(css) !== null;
const gone = (css: string) => () => document.querySelector(css) === null;

async function timed(act: () => void, shown: () => boolean): Promise<number> {
  const start = performance.now();
  act();
  await until(shown);
  await painted();
  return performance.now() - start;
}

const click = (css: string) => () => (document.querySelector(css) as HTMLElement).click();

declare global {
  interface Window {
    bench: Record<string, () => Promise<number>>;
  }
}

window.bench = {
  async openOurs() {
    const ms = await timed(click('#open-ours'), present('[data-testid=settings-page-general] [data-testid=settings-about]'));
    useWorkspaceStore.getState().setSettingsOpen(false);
    await until(gone('[data-testid=settings-dialog]'));
    return ms;
  },
  async openPeer() {
    const ms = await timed(click('#open-peer'), present('[data-testid=peer-page] [data-testid=settings-about]'));
    setPeer({ open: false, key: 0 });
    await until(gone('[data-testid=peer-page]'));
    return ms;
  },
  // With the dialog open: Advanced, then back to General, timed until General is painted.
  async switchOurs() {
    click('[data-testid=settings-tab-advanced]')();
    await until(present('[data-testid=settings-page-advanced]'));
    return timed(click('[data-testid=settings-tab-general]'), present('[data-testid=settings-page-general] [data-testid=settings-about]'));
  },
  async switchPeer() {
    return timed(() => setPeer({ open: true, key: Date.now() }), present('[data-testid=peer-page] [data-testid=settings-about]'));
  },
  async showOurs() {
    useWorkspaceStore.getState().setSettingsOpen(true);
    await until(present('[data-testid=settings-page-general]'));
    await settled();
    await painted();
    return 0;
  },
  async hideOurs() {
    useWorkspaceStore.getState().setSettingsOpen(false);
    await until(gone('[data-testid=settings-dialog]'));
    return 0;
  },
};
