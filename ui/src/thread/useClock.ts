import { useEffect, useState } from 'react';

// The thread's current time: every second while something runs, every 30 s
// otherwise, at once when that changes; a fixed time replaces it.
export function useThreadClock(fast: boolean, fixed?: number): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (fixed !== undefined) return;
    setNow(Date.now());
    const timer = setInterval(() => setNow(Date.now()), fast ? 1000 : 30_000);
    return () => clearInterval(timer);
  }, [fast, fixed]);
  return fixed ?? now;
}
