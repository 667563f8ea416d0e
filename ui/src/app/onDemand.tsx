// A view behind a click loads with its first opening, not with the page:
// `OnDemand` renders nothing until `asked` first turns true, then keeps its
// children mounted, so a dialog closes and opens again as it always did. The
// children are `lazy` components; nothing is shown while their code loads.
import { type ReactNode, Suspense, useState } from 'react';

export function OnDemand({ asked, children }: { asked: boolean; children: ReactNode }) {
  const [loaded, setLoaded] = useState(asked);
  if (asked && !loaded) setLoaded(true);
  return loaded ? <Suspense fallback={null}>{children}</Suspense> : null;
}
