// Build of the page: one ES module script, one stylesheet and index.html, with
// the icons copied from public/. The default server URL is a setting of the
// build shared with the native side (PARLANEO_DEFAULT_SERVER_URL).
import { defineConfig } from 'vite';
import depfilePlugin from './scripts/depfile-plugin.js';

const defaultServerUrl = process.env.PARLANEO_DEFAULT_SERVER_URL || 'https://cloud.tessaro.app';

export default defineConfig({
  base: '/',
  plugins: [depfilePlugin()],
  define: {
    __DEFAULT_SERVER_URL__: JSON.stringify(defaultServerUrl),
  },
  esbuild: {
    jsx: 'automatic',
  },
  build: {
    // Browsers with the web's widely available baseline; named here so that
    // the output does not follow the default of whichever Vite builds it.
    target: ['chrome107', 'edge107', 'firefox104', 'safari16'],
    outDir: process.env.TESSARO_WEB_OUT_DIR || 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        assetFileNames: (asset) =>
          (asset.names ?? []).some((n) => n.endsWith('.css')) ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    include: ['src/**/*.test.{js,jsx}', 'tests/engines/*.test.js'],
    environment: 'node',
    // Limits against a hang only: on a busy machine rendering a screen in
    // jsdom took 12 s against the default 5 s.
    testTimeout: 60000,
    hookTimeout: 60000,
  },
});
