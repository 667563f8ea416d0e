import * as RadixCollapsible from '@radix-ui/react-collapsible';
import type { ReactNode } from 'react';

// A disclosure: a trigger (rendered by the caller as its one button) and a
// region that grows open with `corvi-collapse`. Closed, the region stays in
// the document but is inert and holds nothing.
export function Collapsible({
  open,
  onOpenChange,
  trigger,
  children,
  className = '',
  regionTestId,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  trigger: ReactNode;
  children: ReactNode;
  className?: string;
  regionTestId?: string;
}) {
  return (
    <RadixCollapsible.Root open={open} onOpenChange={onOpenChange} className={className}>
      <RadixCollapsible.Trigger asChild>{trigger}</RadixCollapsible.Trigger>
      <RadixCollapsible.Content forceMount asChild>
        <div
          className={`corvi-collapse${open ? ' corvi-collapse-open' : ''}`}
          inert={!open}
          data-testid={regionTestId}
        >
          <div className="min-h-0 overflow-hidden">{open ? children : null}</div>
        </div>
      </RadixCollapsible.Content>
    </RadixCollapsible.Root>
  );
}
