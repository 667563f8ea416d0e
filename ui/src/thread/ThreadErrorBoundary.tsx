import { Component, type ErrorInfo, type ReactNode } from 'react';
import { reportRendererError } from '../boot/diagnostics';
import { useTranslate } from '../foundation/locale';

interface Props {
  children?: ReactNode;
}

interface State {
  failed: boolean;
}

// Keeps a rendering failure inside the conversation thread from taking the
// whole window down: the failure is reported and a notice offers to render
// the thread again. Owners key it by conversation, so another conversation
// starts with a fresh boundary.
export class ThreadErrorBoundary extends Component<Props, State> {
  override state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    reportRendererError('thread', error, info.componentStack);
  }

  override render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return <ThreadRenderErrorNotice onReload={() => this.setState({ failed: false })} />;
  }
}

function ThreadRenderErrorNotice({ onReload }: { onReload: () => void }) {
  const tr = useTranslate();
  return (
    <div role="alert" className="flex flex-wrap items-center gap-2 text-body-sm text-on-surface-variant">
      <span>{tr('thread.renderError')}</span>
      <button
        type="button"
        onClick={onReload}
        className="rounded-sm text-primary hover:underline focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-primary"
      >
        {tr('thread.reload')}
      </button>
    </div>
  );
}
