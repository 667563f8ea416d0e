// The three round window buttons the interface draws in place of the system's.
import { useTranslate } from '../foundation/locale';
import { windowAction, type WindowAction } from '../foundation/window';
import { Tooltip } from '../primitives/Tooltip';

const BUTTONS: { action: WindowAction; colour: string; aria: string; tip: string }[] = [
  { action: 'close', colour: '#FF5F56', aria: 'sidebar.window.closeAria', tip: 'common.close' },
  { action: 'minimize', colour: '#FFBD2E', aria: 'sidebar.window.minimizeAria', tip: 'sidebar.window.minimize' },
  { action: 'toggleMaximize', colour: '#27C93F', aria: 'sidebar.window.maximizeAria', tip: 'sidebar.window.maximize' },
];

export function WindowButtons() {
  const tr = useTranslate();
  return (
    <div className="flex items-center gap-2" data-corvi-no-drag>
      {BUTTONS.map((button) => (
        <Tooltip key={button.action} content={tr(button.tip)}>
          <button
            type="button"
            data-testid={`window-${button.action}`}
            aria-label={tr(button.aria)}
            data-corvi-no-drag
            onClick={() => void windowAction(button.action)}
            className="h-3 w-3 rounded-full outline-offset-2 hover:brightness-90"
            style={{ background: button.colour }}
          />
        </Tooltip>
      ))}
    </div>
  );
}
