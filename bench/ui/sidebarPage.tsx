// The page the sidebar benchmark drives: the workspace sidebar over many
// conversations, and a plain filtered list of the same titles.
import { useState } from 'react';
import { flushSync } from 'react-dom';
import { createRoot, type Root } from 'react-dom/client';
import { newConversation } from '../../ui/src/conversation/conversationRecord';
import { useWorkspaceStore } from '../../ui/src/stores/workspace';
import { Sidebar } from '../../ui/src/workspace/Sidebar';

let root: Root | undefined;
let setPlainSearch: ((text: string) => void) | undefined;
const frame = () => new Promise<number>((resolve) => requestAnimationFrame(resolve));

function PlainList({ titles }: { titles: string[] }) {
  const [search, setSearch] = useState('');
  setPlainSearch = setSearch;
  const needle = search.trim().toLowerCase();
  return (
    <ul className="h-full w-[260px] overflow-y-auto">
      {titles
        .filter((title) => title.toLowerCase().includes(needle))
        .map((title) => (
          <li key={title}>
            <button type="button">{title}</button>
          </li>
        ))}
    </ul>
  );
}

const SIDEBAR_PROPS = {
  accountName: 'Ada',
  update: { status: 'idle' as const },
  onInstallUpdate: () => {},
  onRestartUpdate: () => {},
  onFeedback: () => {},
  onAccount: () => {},
};

declare global {
  interface Window {
    bench: Record<string, (...args: never[]) => unknown>;
  }
}

window.bench = {
  mount(count: number, plain: boolean) {
    root?.unmount();
    const sessions = Array.from({ length: count }, (_, n) => ({ ...newConversation(`Shot ${n}: bounce the title`), id: `c-${n}` }));
    useWorkspaceStore.setState({ sessions, activeSessionId: 'c-0', searchQuery: '' });
    root = createRoot(document.getElementById('root')!);
    flushSync(() => root!.render(plain ? <PlainList titles={sessions.map((item) => item.title)} /> : <Sidebar {...SIDEBAR_PROPS} />));
  },
  // ms from a search keystroke to the list painted.
  async keystroke(text: string, plain: boolean) {
    await frame();
    const start = performance.now();
    flushSync(() => (plain ? setPlainSearch!(text) : useWorkspaceStore.getState().setSearchQuery(text)));
    await frame();
    return performance.now() - start;
  },
};
