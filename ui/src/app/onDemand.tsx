// A view behind a click loads with its first opening, not with the page:
// `OnDemand` renders nothing until `asked` first turns true, then keeps its
// children mounted, so a dialog closes and opens again as it always did. The
// children are `lazy` components; nothing is shown while their code loads.
import { type ComponentType, type ReactNode, Suspense, useEffect, useState } from 'react';

export function OnDemand({ asked, children }: { asked: boolean; children: ReactNode }) {
  const [loaded, setLoaded] = useState(asked);
  if (asked && !loaded) setLoaded(true);
  return loaded ? <Suspense fallback={null}>{children}</Suspense> : null;
}

// A view whose module loads apart from the page's first script (`load` may be
// called early, as often as wanted). The view mounts in an ordinary update
// once its module is in, as it would in the page's first render, and not
// through `lazy`: a view `lazy` reveals renders in a retry, which React slices
// and may hold back up to 300 ms after the fallback, and the composer's editor
// is destroyed by its library when more than a millisecond passes between its
// render and its mount (its page then threw "the editor view is not
// available" and went blank). Nothing is shown until the module is in; a
// module that fails to load is thrown where the view stands.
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
  function View(props: P) {
    const [shown, setShown] = useState<{ view?: ComponentType<P>; failure?: unknown }>(() => ({ view: loaded }));
    useEffect(() => {
      if (shown.view) return;
      let live = true;
      load().then(
        (view) => live && setShown({ view }),
        (failure: unknown) => live && setShown({ failure: failure ?? new Error('the view did not load') }),
      );
      return () => {
        live = false;
      };
    }, [shown.view]);
    if (shown.failure) throw shown.failure;
    const Shown = shown.view;
    return Shown ? <Shown {...props} /> : null;
  }
  return { View, load };
}
