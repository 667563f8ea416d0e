import * as RadixRadio from '@radix-ui/react-radio-group';
import { Icon } from './Icon';

export interface RadioOption<T extends string> {
  value: T;
  label: string;
  icon?: string;
}

// A choice of one shown as a row of segments; arrow keys move the choice.
export function RadioGroup<T extends string>({
  label,
  options,
  value,
  onChange,
  testId,
}: {
  label: string;
  options: readonly RadioOption<T>[];
  value: T;
  onChange: (value: T) => void;
  testId?: string;
}) {
  return (
    <RadixRadio.Root
      aria-label={label}
      value={value}
      onValueChange={(next) => onChange(next as T)}
      orientation="horizontal"
      className="corvi-segmented"
      data-testid={testId}
    >
      {options.map((option) => (
        <RadixRadio.Item key={option.value} value={option.value} className="corvi-segment corvi-press" data-value={option.value}>
          {option.icon && <Icon name={option.icon} className="!text-[16px]" />}
          <span>{option.label}</span>
        </RadixRadio.Item>
      ))}
    </RadixRadio.Root>
  );
}
