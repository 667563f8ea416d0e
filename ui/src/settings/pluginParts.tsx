// Small pieces the plugin page, its details and its dialogs share: the marks
// of a software connection and of a marketplace entry, a plugin's hook
// actions, and the frame every plugin dialog is drawn in.
import { type ReactNode, useState } from 'react';
import { useTranslate } from '../foundation/locale';
import { Icon } from '../primitives/Icon';
import { Modal } from '../primitives/Modal';
import { type PluginServer, softwareIcon } from './pluginMarketplace';
import type { PluginErrorKey, PluginsModel } from './pluginsModel';

export function SoftwareMark({ server }: { server: PluginServer }) {
  const icon = softwareIcon(server);
  if (!icon) return <Icon name="extension" className="!text-[20px] text-on-surface-variant" />;
  // Our own monogram of the software, not its maker's mark.
  const monogram = icon.replace(/^adobe/, '').slice(0, 2).replace(/^./, (first) => first.toUpperCase());
  return (
    <svg aria-hidden="true" viewBox="0 0 24 24" className="h-6 w-6 flex-none" data-icon={icon}>
      <rect width="24" height="24" rx="6" className="fill-surface-container-highest" />
      <text x="12" y="16" textAnchor="middle" fontSize="10" fontWeight="600" className="fill-on-surface" fontFamily="sans-serif">
        {monogram}
      </text>
    </svg>
  );
}

// A marketplace entry's icon (the reader keeps only https addresses), else the
// generic one; an icon that fails to load falls back to the generic one too.
export function MarketIcon({ url, large = false }: { url?: string; large?: boolean }) {
  const [failed, setFailed] = useState<string>();
  const size = large ? 'h-8 w-8' : 'h-6 w-6';
  if (!url || failed === url) return <Icon name="extension" className={large ? '!text-[32px]' : ''} />;
  return <img src={url} alt="" className={`${size} flex-none rounded`} onError={() => setFailed(url)} data-testid="plugin-market-icon" />;
}

export function HookActions({ commands }: { commands: string[] }) {
  const translate = useTranslate();
  if (commands.length === 0) return <p className="text-body-sm text-on-surface-variant">{translate('settings.plugins.noHooks')}</p>;
  return (
    <ul className="flex flex-col gap-1 text-body-sm">
      {commands.map((command, index) => (
        <li key={`${index}-${command}`}>
          {command ? <code className="font-mono text-label-sm">{command}</code> : translate('settings.plugins.promptAction')}
        </li>
      ))}
    </ul>
  );
}

// A plugin dialog: it cannot be closed while its action runs.
export function PluginDialog({
  busy,
  onClose,
  title,
  error,
  children,
  testId,
}: {
  busy: boolean;
  onClose: () => void;
  title: string;
  error: PluginErrorKey;
  children: ReactNode;
  testId: string;
}) {
  const translate = useTranslate();
  const titleId = `${testId}-title`;
  return (
    <Modal open onClose={() => !busy && onClose()} titleId={titleId} testId={testId}>
      <div className="flex w-[480px] max-w-full flex-col gap-3 p-5">
        <h2 id={titleId} className="text-headline-sm text-on-surface">
          {title}
        </h2>
        {error && (
          <p role="alert" className="text-body-sm text-error">
            {translate(error)}
          </p>
        )}
        {children}
      </div>
    </Modal>
  );
}

// The page's failure, with a reload of what failed: the details when a plugin
// is open, else both lists.
export function PluginErrorLine({ model }: { model: PluginsModel }) {
  const translate = useTranslate();
  const { error, busy, selected } = model;
  if (!error) return null;
  return (
    <div className="flex items-center gap-2 text-body-sm">
      <span role="alert" className="text-error">
        {translate(error)}
      </span>
      <button type="button" className="corvi-settings-link" disabled={busy} onClick={() => (selected ? void model.openDetails(selected) : model.load())}>
        {translate('settings.plugins.reload')}
      </button>
    </div>
  );
}
