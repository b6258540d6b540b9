// Tools for the end-to-end tests and the benchmarks, which drive the page over the DevTools
// protocol. They are collected here always but published as window.__tarvoDebug only when the
// host's run-time settings ask for it (TARVO_DEBUG_HOOK=1); an ordinary run shows nothing.
const tools: Record<string, unknown> = {};

/** Adds tools to the hook; those added after it is published appear on it as well. */
export function addDebugTools(more: Record<string, unknown>): void {
  Object.assign(tools, more);
}

/** Publishes the tools when `settings` asks for the hook. */
export function publishDebugTools(settings: { debugHook?: boolean }): void {
  if (settings.debugHook === true) Object.assign(window, { __tarvoDebug: tools });
}
