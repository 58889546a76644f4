import type { Plugin } from 'vite';
import type { OrbelRollupOptions } from './index.js';

/** Vite's plug-in: `plugins: [orbel()]` in vite.config. */
export default function orbel(options?: OrbelRollupOptions): Plugin;
