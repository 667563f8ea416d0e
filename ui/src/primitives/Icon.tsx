// A Material Symbols Outlined icon by its ligature name; decorative, so hidden
// from assistive technology (the control around it carries the label).
export function Icon({ name, className = '' }: { name: string; className?: string }) {
  return (
    <span aria-hidden="true" className={`material-symbol ${className}`}>
      {name}
    </span>
  );
}
