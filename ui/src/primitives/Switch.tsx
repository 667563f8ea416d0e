import * as RadixSwitch from '@radix-ui/react-switch';

// An on/off control; `aria-checked` drives its look.
export function Switch({
  checked,
  onChange,
  label,
  disabled,
}: {
  checked: boolean;
  onChange: (checked: boolean) => void;
  label: string;
  disabled?: boolean;
}) {
  return (
    <RadixSwitch.Root
      className="corvi-switch"
      checked={checked}
      onCheckedChange={onChange}
      aria-label={label}
      disabled={disabled}
    >
      <RadixSwitch.Thumb className="corvi-switch-thumb" />
    </RadixSwitch.Root>
  );
}
