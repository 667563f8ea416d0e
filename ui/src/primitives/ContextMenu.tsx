import * as RadixContextMenu from '@radix-ui/react-context-menu';
import type { MouseEvent, ReactElement } from 'react';
import { Icon } from './Icon';

export interface ContextMenuItem {
  key: string;
  label: string;
  icon: string;
  onSelect: () => void;
  disabled?: boolean;
}

export const CONTEXT_MENU_WIDTH = 224;
// The menu opens at the pointer, but never closer to the window's right or
// bottom edge than these, so a menu opened in a corner stays in the window.
export const CONTEXT_MENU_RIGHT_ROOM = 240;
export const CONTEXT_MENU_BOTTOM_ROOM = 180;

export function contextMenuPoint(x: number, y: number, width: number, height: number): { x: number; y: number } {
  return {
    x: Math.max(0, Math.min(x, width - CONTEXT_MENU_RIGHT_ROOM)),
    y: Math.max(0, Math.min(y, height - CONTEXT_MENU_BOTTOM_ROOM)),
  };
}

const ITEM =
  'flex min-h-8 items-center gap-2 rounded-md px-2 py-1 text-body-md text-on-surface outline-none data-[disabled]:opacity-50 data-[highlighted]:bg-surface-container-high';

// A menu opened by a secondary click (or the menu key) on its one trigger
// child, at the pointer within the window. A press outside or Escape closes it.
export function ContextMenu({
  trigger,
  items,
  label,
  onOpenChange,
}: {
  trigger: ReactElement;
  items: readonly ContextMenuItem[];
  label: string;
  onOpenChange?: (open: boolean) => void;
}) {
  // The menu is placed where the event says; the point is moved in before the menu reads it.
  const place = (event: MouseEvent) => {
    const point = contextMenuPoint(event.clientX, event.clientY, window.innerWidth, window.innerHeight);
    Object.defineProperty(event, 'clientX', { value: point.x });
    Object.defineProperty(event, 'clientY', { value: point.y });
  };
  return (
    <RadixContextMenu.Root modal={false} onOpenChange={onOpenChange}>
      <RadixContextMenu.Trigger asChild onContextMenu={place}>
        {trigger}
      </RadixContextMenu.Trigger>
      <RadixContextMenu.Portal>
        <RadixContextMenu.Content
          aria-label={label}
          avoidCollisions={false}
          style={{ width: CONTEXT_MENU_WIDTH }}
          className="corvi-popover corvi-popover-open z-50 rounded-xl border border-outline-variant/60 bg-surface-container p-1 shadow-overlay"
        >
          {items.map((item) => (
            <RadixContextMenu.Item key={item.key} disabled={item.disabled} onSelect={item.onSelect} className={ITEM}>
              <Icon name={item.icon} className="!text-[18px] text-on-surface-variant" />
              <span className="min-w-0 flex-1 truncate">{item.label}</span>
            </RadixContextMenu.Item>
          ))}
        </RadixContextMenu.Content>
      </RadixContextMenu.Portal>
    </RadixContextMenu.Root>
  );
}
