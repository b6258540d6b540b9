// A part of the window's state with a context of its own: its readers re-render when it
// changes, and not when the rest of the window does.
import { createContext, useContext, useRef, type ReactNode } from 'react';

/**
 * The object of the last render while every member is the same: a context value built from
 * state and memoised callbacks changes only when one of them does.
 */
export function useStableObject<T extends object>(value: T): T {
  const last = useRef(value);
  const previous = last.current as Record<string, unknown>;
  const entries = Object.entries(value);
  const same = entries.length === Object.keys(previous).length && entries.every(([key, member]) => Object.is(member, previous[key]));
  if (!same) last.current = value;
  return last.current;
}

/** A provider that holds the state `useState` makes, and the hook its readers call. */
export function featureContext<T extends object>(name: string, useState: () => T) {
  const Context = createContext<T | null>(null);
  function Provider({ children }: { children: ReactNode }) {
    const value = useStableObject(useState());
    return <Context.Provider value={value}>{children}</Context.Provider>;
  }
  function use(): T {
    const value = useContext(Context);
    if (!value) throw new Error(`${name} is read outside the window`);
    return value;
  }
  return { Provider, use };
}
