// The front end builds into exactly four files, which the native build embeds
// into the executable: the page, one script module, one stylesheet and the
// Inter variable font.
import { defineConfig } from 'vite';

export default defineConfig({
  root: 'frontend',
  base: '/',
  publicDir: false,
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    sourcemap: false,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/index-[hash].js',
        // The stylesheet is named after the page's entry, like the script.
        assetFileNames: (info) =>
          (info.names ?? []).some((n) => n.endsWith('.css')) ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]',
        inlineDynamicImports: true,
      },
    },
  },
  server: { port: 1420, strictPort: true },
});
