// The page the settings pages benchmark drives, against a fake host in the
// page: the Memory page opened on a 1 MiB memory file until its list is
// painted, and as its peer the same file listed, read, split into lines and
// shown in a plain text area; a
// search keystroke on the Skills page over 300 installed Skills, and as its
// peer the same keystroke filtering a plain list of their names.
import { useEffect, useState } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import commandList from '../../src/shell/app_commands.json';
import { createFakeHost } from '../../ui/src/fake-bridge/fakeHost';
import { listAccountMemory, readAccountMemory } from '../../ui/src/foundation/native';
import { useAuthStore } from '../../ui/src/session/store';
import { MemoryPage } from '../../ui/src/settings/MemoryPage';
import { memoryLines } from '../../ui/src/settings/memoryLines';
import { SkillsPage } from '../../ui/src/settings/SkillsPage';
import { LOCAL_ACCOUNT_ID } from '../../ui/src/stores/memorySync';
import { painted, timed, until } from './pageTiming';

const MEMORY_FILE = 'memory/notes.md';
const SKILL_COUNT = 300;

// About 1 MiB of remembered lines, with the headings and fences the page skips.
function memoryText(): string {
  const lines: string[] = ['---', 'kind: notes', '---'];
  let size = 0;
  for (let n = 0; size < 1024 * 1024; n += 1) {
    const line =
      n % 50 === 0
        ? `## Project ${n / 50}`
        : `- Prefers **warm** colour grades on shot ${n}, renders with \`h264\` at 24 fps and keeps titles in the lower third`;
    lines.push(line);
    size += line.length + 1;
  }
  return `${lines.join('\n')}\n`;
}

const skills = Array.from({ length: SKILL_COUNT }, (_, n) => ({
  id: `skill-${n}`,
  name: `skill-${n}`,
  displayName: `Skill ${n}`,
  description: `Builds ${n % 3 === 0 ? 'titles' : n % 3 === 1 ? 'transitions' : 'colour looks'} for shot ${n}`,
  category: ['text', 'motion', 'colour'][n % 3],
  version: `1.${n % 10}.0`,
  source: n % 2 ? 'local' : 'vadudoze',
  enabled: n % 4 !== 0,
  toolCount: n % 7,
  domains: ['After Effects', `domain-${n % 11}`],
  requiredTools: [`ae_tool_${n % 5}`],
}));

const memory = memoryText();
const commands = (commandList as { permissions: { commands: string[] }[] }).permissions.flatMap((entry) => entry.commands);
const host = createFakeHost(commands);
host.handle('craft_candidate_count', () => 0);
host.handle('read_user_profile', () => ({ text: '' }));
host.handle('list_account_memory', () => [MEMORY_FILE]);
host.handle('read_account_memory', () => memory);
host.handle('read_settings_project_memory', () => null);
host.handle('list_local_skills', () => ({ skills }));
host.handle('list_trashed_skills', () => ({ skills: [] }));
window.__CORVI_BRIDGE__ = host.bridge;
useAuthStore.setState({ status: 'signedOut' }, true);

const REMOTE = { config: { vadudoze: { enabled: false } }, status: { tone: 'ok' as const, message: '' } };

function PeerMemory() {
  const [lines, setLines] = useState<string[]>();
  useEffect(() => {
    void (async () => {
      const names = (await listAccountMemory(LOCAL_ACCOUNT_ID)) as string[];
      const texts = await Promise.all(names.map((name) => readAccountMemory(LOCAL_ACCOUNT_ID, name) as Promise<string>));
      setLines(texts.join('\n').split(/\r?\n/));
    })();
  }, []);
  if (!lines) return null;
  return <textarea data-testid="peer-memory" readOnly rows={20} className="w-full" value={lines.join('\n')} aria-label={`${lines.length} lines`} />;
}

function PeerSkills() {
  const [search, setSearch] = useState('');
  const needle = search.trim().toLowerCase();
  const shown = skills.filter((skill) => `${skill.name} ${skill.displayName} ${skill.description}`.toLowerCase().includes(needle));
  return (
    <div>
      <input type="search" value={search} onChange={(event) => setSearch(event.target.value)} aria-label="Search" data-testid="peer-search" />
      <ul data-testid="peer-skills" className="grid grid-cols-3 gap-3">
        {shown.map((skill) => (
          <li key={skill.id} data-testid="peer-skill">
            <span className="font-mono">{skill.name}</span>
            <p>{skill.description}</p>
          </li>
        ))}
      </ul>
    </div>
  );
}

let root: Root | undefined;
const mount = (element: React.ReactNode) => {
  root = createRoot(document.getElementById('root')!);
  root.render(element);
};
// Taking the previous page down is not part of what is timed.
const clear = async () => {
  root?.unmount();
  root = undefined;
  await painted();
};

const count = (css: string) => document.querySelectorAll(css).length;

// Types into the page's own search field as a keystroke would.
function typeInto(input: HTMLInputElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')?.set;
  setter?.call(input, value);
  input.dispatchEvent(new Event('input', { bubbles: true }));
}

const expectedShown = (search: string) =>
  search ? skills.filter((skill) => skill.name.includes(search) || skill.description.includes(search)).length : SKILL_COUNT;

async function keystroke(field: string, card: string, search: string): Promise<number> {
  const input = document.querySelector(field) as HTMLInputElement;
  const ms = await timed(
    () => typeInto(input, search),
    () => count(card) === expectedShown(search),
  );
  typeInto(input, '');
  await until(() => count(card) === SKILL_COUNT);
  return ms;
}

declare global {
  interface Window {
    bench: Record<string, (arg?: string) => Promise<number>>;
  }
}

window.bench = {
  async memoryOurs() {
    await clear();
    return timed(
      () => mount(<MemoryPage />),
      () => count('[data-testid=settings-memory-list] li') > 0,
    );
  },
  async memoryPeer() {
    await clear();
    return timed(
      () => mount(<PeerMemory />),
      () => document.querySelector('[data-testid=peer-memory]') !== null,
    );
  },
  async memoryLines() {
    return memoryLines(memory).length;
  },
  async skillsShowOurs() {
    await clear();
    mount(<SkillsPage remote={REMOTE} />);
    await until(() => count('[data-testid=settings-skill-card]:not([hidden])') === SKILL_COUNT);
    await painted();
    return 0;
  },
  async skillsShowPeer() {
    await clear();
    mount(<PeerSkills />);
    await until(() => count('[data-testid=peer-skill]') === SKILL_COUNT);
    await painted();
    return 0;
  },
  // One keystroke that narrows the list to the Skills matching `search`, timed
  // until the narrowed list is painted; then back to the full list, untimed.
  keystrokeOurs: (search = '') => keystroke('[data-testid=settings-skills-search]', '[data-testid=settings-skill-card]:not([hidden])', search),
  keystrokePeer: (search = '') => keystroke('[data-testid=peer-search]', '[data-testid=peer-skill]', search),
};
