import { useCallback, useRef, useSyncExternalStore } from 'react';
import type { Store } from './store';

/** Equal when both hold the same keys with the same values (Object.is each). */
export function shallowEqual<T>(a: T, b: T): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  const keys = Object.keys(a) as Array<keyof T>;
  return keys.length === Object.keys(b).length && keys.every((key) => Object.hasOwn(b, key) && Object.is(a[key], b[key]));
}

/**
 * What the selector reads from the store; the component re-renders only when that changes
 * (by `isEqual`, Object.is by default), so a keystroke re-renders only what reads its key.
 */
export function useStore<T extends object, S>(
  store: Store<T>,
  selector: (state: T) => S,
  isEqual: (a: S, b: S) => boolean = Object.is,
): S {
  const last = useRef<{ state: T; selector: (state: T) => S; selected: S } | null>(null);
  const select = useRef(selector);
  const equal = useRef(isEqual);
  select.current = selector;
  equal.current = isEqual;
  const read = useCallback(() => {
    const state = store.get();
    const cached = last.current;
    const selector = select.current;
    if (cached && cached.state === state && cached.selector === selector) return cached.selected;
    const next = selector(state);
    const selected = cached && equal.current(cached.selected, next) ? cached.selected : next;
    last.current = { state, selector, selected };
    return selected;
  }, [store]);
  return useSyncExternalStore(store.subscribe, read, read);
}

/** The named keys of the store, re-rendering only when one of them changes. */
export function useStoreKeys<T extends object, K extends keyof T>(store: Store<T>, keys: readonly K[]): Pick<T, K> {
  return useStore(
    store,
    (state) => {
      const picked = {} as Pick<T, K>;
      for (const key of keys) picked[key] = state[key];
      return picked;
    },
    shallowEqual,
  );
}
