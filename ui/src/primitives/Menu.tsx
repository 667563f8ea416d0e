import * as RadixMenu from '@radix-ui/react-dropdown-menu';
import type { ReactElement } from 'react';

export interface MenuItem {
  key: string;
  label: string;
  onSelect: () => void;
  disabled?: boolean;
}

// A drop-down menu opened by its one trigger child.
export function Menu({ trigger, items, label }: { trigger: ReactElement; items: readonly MenuItem[]; label: string }) {
  return (
    <RadixMenu.Root>
      <RadixMenu.Trigger asChild>{trigger}</RadixMenu.Trigger>
      <RadixMenu.Portal>
        <RadixMenu.Content
          aria-label={label}
          sideOffset={4}
          className="corvi-popover corvi-popover-open min-w-40 rounded-xl border border-outline-variant/60 bg-surface-container p-1 shadow-overlay"
        >
          {items.map((item) => (
            <RadixMenu.Item
              key={item.key}
              disabled={item.disabled}
              onSelect={item.onSelect}
              className="flex h-8 items-center rounded-md px-2 text-body-md text-on-surface outline-none data-[disabled]:opacity-50 data-[highlighted]:bg-surface-container-high"
            >
              {item.label}
            </RadixMenu.Item>
          ))}
        </RadixMenu.Content>
      </RadixMenu.Portal>
    </RadixMenu.Root>
  );
}
