// A view behind a click loads with its first opening, not with the page:
// `OnDemand` renders nothing until `asked` first turns true, then keeps its
// children mounted, so a dialog closes and opens again as it always did. The
// children are `lazy` components; nothing is shown while their code loads.
import { type ComponentType, lazy, type ReactNode, Suspense, useState } from 'react';

export function OnDemand({ asked, children }: { asked: boolean; children: ReactNode }) {
  const [loaded, setLoaded] = useState(asked);
  if (asked && !loaded) setLoaded(true);
  return loaded ? <Suspense fallback={null}>{children}</Suspense> : null;
}

// A view whose module starts loading before it is first shown (`load` may be
// called early, as often as wanted). Once the module is in, a new mount
// renders the view at once; `lazy` alone suspends every first render, and
// React then holds the view back for up to 300 ms after the fallback showed.
// Each mount keeps the component it started with, so the view is never
// mounted afresh when the module arrives.
export function preloadable<P extends object>(importView: () => Promise<ComponentType<P>>) {
  let loaded: ComponentType<P> | undefined;
  let pending: Promise<ComponentType<P>> | undefined;
  const load = () => {
    // A failed load is not kept, so a later mount tries again.
    pending ??= importView().then(
      (view) => (loaded = view),
      (error: unknown) => {
        pending = undefined;
        throw error;
      },
    );
    return pending;
  };
  const Lazy = lazy(async () => ({ default: await load() }));
  function View(props: P) {
    const [Shown] = useState<ComponentType<P>>(() => loaded ?? Lazy);
    return <Shown {...props} />;
  }
  return { View, load };
}
