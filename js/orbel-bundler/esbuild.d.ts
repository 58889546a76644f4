import type { Plugin } from 'esbuild';
import type { OrbelEsbuildOptions } from './index.js';

/** esbuild's plug-in: `plugins: [orbel()]` in the build options. */
export default function orbel(options?: OrbelEsbuildOptions): Plugin;
