// Bundles the sample page with Vite ("vite build"), or serves it while developing ("vite").
// @orbel/bundler emits the orbel executable as orbels/<md5>, as webpack's file-loader does
// for webpack.config.js, and lets the dev server load the CommonJS message modules.
import orbel from '@orbel/bundler/vite';

// index.html names webpack's bundle.js; for Vite the page's module is main.js itself.
const sampleHtml = {
  name: 'sample-html',
  transformIndexHtml: {
    order: 'pre',
    handler: (html) =>
      html.replace('<script src="bundle.js"></script>', '<script type="module" src="./main.js"></script>'),
  },
};

export default {
  // Relative, so the page finds the executable wherever it is served.
  base: './',
  plugins: [orbel(), sampleHtml],
  build: { outDir: process.env.ORBEL_DIST_DIR || 'dist', emptyOutDir: true },
  logLevel: 'warn',
};
