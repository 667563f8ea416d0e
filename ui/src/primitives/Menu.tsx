import * as RadixMenu from '@radix-ui/react-dropdown-menu';
import type { ReactElement } from 'react';
import { Icon } from './Icon';

export interface MenuItem {
  key: string;
  label: string;
  onSelect: () => void;
  disabled?: boolean;
  // Small text under the label.
  description?: string;
}

const ITEM =
  'flex min-h-8 items-center gap-2 rounded-md px-2 py-1 text-body-md text-on-surface outline-none data-[disabled]:opacity-50 data-[highlighted]:bg-surface-container-high';

function ItemText({ item }: { item: MenuItem }) {
  return (
    <span className="flex min-w-0 flex-1 flex-col">
      <span>{item.label}</span>
      {item.description && <span className="text-body-sm text-on-surface-variant">{item.description}</span>}
    </span>
  );
}

// A drop-down menu opened by its one trigger child. With `value` its items
// are a choice of one, the chosen one checked. It is not modal: the rest of
// the window stays readable, and a press outside or Escape closes it.
export function Menu({ trigger, items, label, value }: { trigger: ReactElement; items: readonly MenuItem[]; label: string; value?: string }) {
  return (
    <RadixMenu.Root modal={false}>
      <RadixMenu.Trigger asChild>{trigger}</RadixMenu.Trigger>
      <RadixMenu.Portal>
        <RadixMenu.Content
          aria-label={label}
          sideOffset={4}
          className="corvi-popover corvi-popover-open min-w-40 max-w-80 rounded-xl border border-outline-variant/60 bg-surface-container p-1 shadow-overlay"
        >
          {value === undefined ? (
            items.map((item) => (
              <RadixMenu.Item key={item.key} disabled={item.disabled} onSelect={item.onSelect} className={ITEM}>
                <ItemText item={item} />
              </RadixMenu.Item>
            ))
          ) : (
            <RadixMenu.RadioGroup value={value}>
              {items.map((item) => (
                <RadixMenu.RadioItem key={item.key} value={item.key} disabled={item.disabled} onSelect={item.onSelect} className={ITEM}>
                  <ItemText item={item} />
                  <RadixMenu.ItemIndicator>
                    <Icon name="check" className="!text-[18px] text-primary" />
                  </RadixMenu.ItemIndicator>
                </RadixMenu.RadioItem>
              ))}
            </RadixMenu.RadioGroup>
          )}
        </RadixMenu.Content>
      </RadixMenu.Portal>
    </RadixMenu.Root>
  );
}
