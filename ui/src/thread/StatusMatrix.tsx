export type MatrixState = 'running' | 'done' | 'failed' | 'stopped';

const CENTRES = [3, 7, 11];

// Nine dots in a 3 × 3 grid whose pulse runs diagonally while running.
export function StatusMatrix({ state, className = '' }: { state: MatrixState; className?: string }) {
  return (
    <svg
      width="14"
      height="14"
      viewBox="0 0 14 14"
      aria-hidden="true"
      data-state={state}
      className={`corvi-status-matrix shrink-0 ${state === 'failed' ? 'text-error' : 'text-primary'} ${className}`}
    >
      {CENTRES.flatMap((cy, row) =>
        CENTRES.map((cx, column) => (
          <circle
            key={`${row}-${column}`}
            cx={cx}
            cy={cy}
            r="1"
            fill="currentColor"
            style={{ ['--corvi-dot-step' as string]: row + column }}
          />
        )),
      )}
    </svg>
  );
}
