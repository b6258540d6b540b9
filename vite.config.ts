import { defineConfig } from 'vitest/config';

// The UI layer is served from the asset table of the desktop program by Qt WebEngine, which
// is Chromium 102: the output must not use anything newer.
export default defineConfig({
  root: 'app',
  base: '/',
  publicDir: 'public',
  esbuild: { jsx: 'automatic' },
  build: {
    target: 'chrome102',
    cssTarget: 'chrome102',
    outDir: process.env.TARVO_UI_OUT ?? '../build/ui',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      // React libraries mark their modules "use client" for server rendering; a browser
      // bundle has no use for it.
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
    },
  },
  test: {
    root: '.',
    include: ['engine/**/*.test.ts', 'app/**/*.test.{ts,tsx}'],
    environment: 'node',
  },
});
