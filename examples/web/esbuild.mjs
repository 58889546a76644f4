// Bundles the sample page with esbuild: node esbuild.mjs [OUT_DIR]. @orbel/bundler writes
// the orbel executable beside the bundle as orbels/<md5>, and removes those of earlier
// builds.
import * as esbuild from 'esbuild';
import orbel from '@orbel/bundler/esbuild';

await esbuild.build({
  entryPoints: ['main.js'],
  bundle: true,
  format: 'iife',
  outfile: `${process.argv[2] || 'dist'}/bundle.js`,
  plugins: [orbel({ clean: true })],
  logLevel: 'warning',
});
