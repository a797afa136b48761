// A store: one immutable state that only its reducer changes, one action at a time. The launcher's state and the
// setup wizard's each live in one. Whatever runs later than a render (a launcher event, a command's answer, a
// timer) reads the state as it is at that moment with getState, so no state has to be copied past a closure.
// A reducer returns the state it was given when an action changes nothing; then nobody is told.
import { useSyncExternalStore } from "react";

export type Reducer<S, A> = (state: S, action: A) => S;

export type Store<S, A> = {
  getState(): S;
  dispatch(action: A): void;
  subscribe(listener: () => void): () => void;
};

export function createStore<S, A>(reducer: Reducer<S, A>, initial: S): Store<S, A> {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    getState: () => state,
    dispatch(action) {
      const next = reducer(state, action);
      if (next === state) return;
      state = next;
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => void listeners.delete(listener);
    },
  };
}

// The component is drawn again whenever the store's state changes.
export function useStoreState<S, A>(store: Store<S, A>): S {
  return useSyncExternalStore(store.subscribe, store.getState, store.getState);
}

// The component is drawn again only when the selected part changes (select returns a part of the state, not a
// new object).
export function useStoreSelect<S, A, T>(store: Store<S, A>, select: (state: S) => T): T {
  const snapshot = () => select(store.getState());
  return useSyncExternalStore(store.subscribe, snapshot, snapshot);
}
