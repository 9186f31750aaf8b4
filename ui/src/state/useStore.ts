import { useSyncExternalStore } from 'react';
import type { Store } from './store';

/** The store's state for rendering; re-renders on every change. */
export function useStore<T extends object>(store: Store<T>): T {
  return useSyncExternalStore(store.subscribe, store.get, store.get);
}
