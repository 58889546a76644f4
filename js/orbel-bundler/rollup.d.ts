import type { Plugin } from 'rollup';
import type { OrbelRollupOptions } from './index.js';

/** Rollup's plug-in: `plugins: [orbel()]` in rollup.config. */
export default function orbel(options?: OrbelRollupOptions): Plugin;
