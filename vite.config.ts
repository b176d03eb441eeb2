// The front end builds into exactly four files, which the native build embeds
// into the executable: the page, one script module, one stylesheet and the
// Inter variable font.
//
// JSX for the second-generation widgets goes through Vite's own transform
// (the automatic runtime): the React refresh plugin is left out because its
// development preamble is an inline script, which the window's policy refuses.
// Licence comments are taken out of the bundle and gathered, with each bundled
// package's licence text, into a notices file beside dist, so dist keeps its
// four files.
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import tailwindcss from '@tailwindcss/vite';
import { defineConfig, type Plugin } from 'vite';

const root = dirname(fileURLToPath(import.meta.url));
const noticesFile = resolve(root, 'build/front-end-notices.txt');

// The package folder that holds a bundled module, or null for our own code.
function packageOf(id: string): string | null {
  const at = id.lastIndexOf('/node_modules/');
  if (at < 0) return null;
  const rest = id.slice(at + '/node_modules/'.length).split('/');
  return join(id.slice(0, at), 'node_modules', ...(rest[0].startsWith('@') ? rest.slice(0, 2) : rest.slice(0, 1)));
}

function licenceText(folder: string): string {
  const file = readdirSync(folder).find((n) => /^(licen[cs]e|copying)(\.|$)/i.test(n));
  return file ? readFileSync(join(folder, file), 'utf8').trim() : '(no licence file in the package)';
}

function notices(): Plugin {
  return {
    name: 'quorel-notices',
    apply: 'build',
    generateBundle(_options, bundle) {
      const folders = new Set<string>();
      for (const out of Object.values(bundle)) {
        if (out.type === 'chunk') for (const id of Object.keys(out.modules)) {
          const p = packageOf(id);
          if (p) folders.add(p);
        }
        if (out.type === 'asset' && out.fileName.endsWith('.html')) {
          const html = String(out.source);
          // The policy refuses inline script and style; fail here rather than in the window.
          if (/<script(?![^>]*\bsrc=)[^>]*>/i.test(html) || /\sstyle=/i.test(html)) {
            this.error(`${out.fileName} carries an inline script or style`);
          }
        }
      }
      // The font is an asset, not a module: name it by hand.
      folders.add(resolve(root, 'node_modules/inter-ui'));
      const parts = [...folders].filter((f) => existsSync(join(f, 'package.json'))).sort().map((f) => {
        const pkg = JSON.parse(readFileSync(join(f, 'package.json'), 'utf8')) as { name: string; version: string; license?: string };
        return `${pkg.name} ${pkg.version} (${pkg.license ?? 'see below'})\n\n${licenceText(f)}\n`;
      });
      mkdirSync(dirname(noticesFile), { recursive: true });
      writeFileSync(noticesFile, `Third-party software in the Quorel Vidor window\n\n${parts.join('\n---\n\n')}`);
    },
  };
}

export default defineConfig({
  root: 'frontend',
  base: '/',
  publicDir: false,
  plugins: [tailwindcss(), notices()],
  esbuild: { jsx: 'automatic', legalComments: 'none' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    modulePreload: false,
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    sourcemap: false,
    // One script by design (the window embeds exactly one): its size is watched by the window benchmark, not here.
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      // The icon set marks its modules for server rendering ("use client"); a page bundle has no use for the mark.
      onwarn(warning, warn) {
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE' && /"use client"/.test(warning.message)) return;
        warn(warning);
      },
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
