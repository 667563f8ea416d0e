// The composer's icon-only button: its label is its accessible name and
// tooltip (unless a tooltip of its own is given).
import { Icon } from '../primitives/Icon';

export interface IconButtonProps {
  icon: string;
  label: string;
  onClick?: () => void;
  title?: string;
  disabled?: boolean;
  pressed?: boolean;
  small?: boolean;
  testId?: string;
}

export function IconButton({ icon, label, onClick, title, disabled, pressed, small = false, testId }: IconButtonProps) {
  return (
    <button
      type="button"
      aria-label={label}
      title={title ?? label}
      aria-pressed={pressed}
      disabled={disabled}
      data-testid={testId}
      className={`corvi-press flex shrink-0 items-center justify-center rounded-md text-on-surface-variant hover:bg-surface-container-high disabled:opacity-40 aria-pressed:bg-surface-container-highest aria-pressed:text-primary ${
        small ? 'h-7 w-7' : 'h-8 w-8'
      }`}
      onClick={onClick}
    >
      <Icon name={icon} className={small ? '!text-[18px]' : ''} />
    </button>
  );
}
