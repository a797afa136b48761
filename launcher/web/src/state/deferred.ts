// Parts of the interface that the main window's first frame does not show (the other sections, the setup
// wizard) live in chunks of their own, so the page's script is shorter when the window first opens. `load`
// fetches a part's chunk; the page calls it for all of them right after the first frame, so a part is there
// before anyone asks for it. A part asked for before its chunk arrived draws nothing until then.
import { createElement, useEffect, useState, type ComponentType } from "react";

export type Deferred<P> = { Component: ComponentType<P>; load(): Promise<unknown> };

export function deferred<P extends object>(importer: () => Promise<ComponentType<P>>): Deferred<P> {
  let loaded: ComponentType<P> | null = null;
  let pending: Promise<unknown> | null = null;
  const load = () =>
    (pending ??= importer().then(
      (component) => (loaded = component),
      (e) => {
        pending = null;
        console.error("a part of the interface could not be loaded:", e);
      },
    ));
  function DeferredPart(props: P) {
    const [drawn, arrived] = useState(loaded !== null);
    useEffect(() => {
      // The chunk may have come between this drawing and the effect: a drawing without it asks again.
      if (!drawn) void load().then(() => arrived(loaded !== null));
    }, [drawn]);
    return drawn && loaded ? createElement(loaded, props) : null;
  }
  return { Component: DeferredPart, load };
}
