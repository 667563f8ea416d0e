import * as RadixRadio from '@radix-ui/react-radio-group';
import { useRef } from 'react';
import { Icon } from './Icon';

const ARROWS = ['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown'];

export interface RadioOption<T extends string> {
  value: T;
  label: string;
  icon?: string;
}

// A choice of one shown as a row of segments; arrow keys move the choice
// (the focus and the choice together, as in a native radio group).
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
  const byArrow = useRef(false);
  return (
    <RadixRadio.Root
      onKeyDownCapture={(event) => {
        byArrow.current = ARROWS.includes(event.key);
      }}
      onPointerDown={() => {
        byArrow.current = false;
      }}
      onBlur={(event) => {
        if (!event.currentTarget.contains(event.relatedTarget)) byArrow.current = false;
      }}
      aria-label={label}
      value={value}
      onValueChange={(next) => onChange(next as T)}
      orientation="horizontal"
      className="corvi-segmented"
      data-testid={testId}
    >
      {options.map((option) => (
        <RadixRadio.Item key={option.value} value={option.value} className="corvi-segment corvi-press"
          data-value={option.value}
          onFocus={() => {
            if (byArrow.current && option.value !== value) onChange(option.value);
          }}
        >
          {option.icon && <Icon name={option.icon} className="!text-[16px]" />}
          <span>{option.label}</span>
        </RadixRadio.Item>
      ))}
    </RadixRadio.Root>
  );
}
