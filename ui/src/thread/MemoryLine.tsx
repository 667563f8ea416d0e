// The one-line note of something the agent remembered, updated or forgot.
import { useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';

const KEYS: Record<string, Record<string, string>> = {
  append: { account: 'thread.memory.appendAccount', project: 'thread.memory.appendProject' },
  replace: { account: 'thread.memory.replaceAccount', project: 'thread.memory.replaceProject' },
  delete: { account: 'thread.memory.deleteAccount', project: 'thread.memory.deleteProject' },
};

export function MemoryLine({ action, scope, text }: { action: string; scope: string; text: string }) {
  const tr = useTranslate();
  const key = KEYS[action]?.[scope];
  if (!key) return null;
  return (
    <p data-testid="memory-feedback" className="flex items-center gap-1.5 text-body-sm text-on-surface-variant">
      <Icon name="bookmark" className="!text-[16px]" />
      <span className="min-w-0">{tr(key, { text })}</span>
    </p>
  );
}
