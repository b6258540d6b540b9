import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

// What the page may load and run: its scripts, styles, fonts and images only from the
// program's own origin (tarvo://app), no inline script or style, no plugins, no <base>, no
// form posts; connections to its own origin and to the signaling server and update service,
// which the user may point anywhere (ws/wss/http/https). The injected qwebchannel.js and the
// page's WebRTC connections are not governed by it.
const contentSecurityPolicy = [
  "default-src 'none'",
  "script-src 'self'",
  "style-src 'self'",
  "font-src 'self'",
  "img-src 'self'",
  "connect-src 'self' ws: wss: http: https:",
  "object-src 'none'",
  "base-uri 'none'",
  "form-action 'none'",
].join('; ');

// The program's scheme handler cannot set response headers (Qt WebEngine 6.4 has no way to),
// so the policy travels in a <meta http-equiv> at the top of the built index.html.
function pagePolicy(): Plugin {
  return {
    name: 'tarvo-content-security-policy',
    apply: 'build',
    transformIndexHtml: () => [
      { tag: 'meta', attrs: { 'http-equiv': 'Content-Security-Policy', content: contentSecurityPolicy }, injectTo: 'head-prepend' },
    ],
  };
}

// The UI layer is served from the asset table of the desktop program by Qt WebEngine, which
// is Chromium 102: the output must not use anything newer.
export default defineConfig({
  root: 'app',
  base: '/',
  publicDir: 'public',
  plugins: [pagePolicy()],
  // The application reaches the engine only through its entry point (tsconfig.json says the same).
  resolve: {
    alias: [
      { find: /^@engine$/, replacement: fileURLToPath(new URL('engine/src/index.ts', import.meta.url)) },
      { find: /^@engine\/testing$/, replacement: fileURLToPath(new URL('engine/src/testing/index.ts', import.meta.url)) },
    ],
  },
  esbuild: { jsx: 'automatic' },
  build: {
    target: 'chrome102',
    cssTarget: 'chrome102',
    outDir: process.env.TARVO_UI_OUT ?? '../build/ui',
    emptyOutDir: true,
    minify: process.env.TARVO_UI_MINIFY !== '0',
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
    include: ['engine/**/*.test.ts', 'app/**/*.test.{ts,tsx}', 'scripts/*.test.mjs'],
    environment: 'node',
  },
});
