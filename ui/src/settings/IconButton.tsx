// A small icon button of a settings page, its name also its tooltip.
import { Icon } from '../primitives/Icon';
import { Tooltip } from '../primitives/Tooltip';

export function IconButton({
  icon,
  label,
  tooltip = label,
  onClick,
  disabled,
  className = '',
  iconClassName = '',
  testId,
}: {
  icon: string;
  label: string;
  tooltip?: string;
  onClick: () => void;
  disabled?: boolean;
  className?: string;
  iconClassName?: string;
  testId?: string;
}) {
  return (
    <Tooltip content={tooltip}>
      <button
        type="button"
        className={`corvi-press grid h-7 w-7 flex-none place-items-center rounded-lg text-on-surface-variant hover:bg-surface-container-high ${className}`}
        aria-label={label}
        disabled={disabled}
        onClick={onClick}
        data-testid={testId}
      >
        <Icon name={icon} className={`!text-[18px] ${iconClassName}`} />
      </button>
    </Tooltip>
  );
}
