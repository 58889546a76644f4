// Types of @orbel/bundler: plug-ins that let Vite, Rollup and esbuild bundle what orbelgen
// writes (the dial module's file-loader imports of the orbel executables, and the CommonJS
// message modules under Vite's dev server).
import type { Plugin as EsbuildPlugin } from 'esbuild';
import type { Plugin as VitePlugin } from 'vite';

export interface OrbelRollupOptions {
  /** The CommonJS modules that Vite's dev server serves as ES modules; default /_pb(_service)?\.js$/. */
  include?: RegExp;
}

export interface OrbelEsbuildOptions {
  /** Remove the executables of earlier builds (files named by a digest) from the output's orbels folder. */
  clean?: boolean;
}

/** One file-loader request as webpack reads it, or null for any other import. */
export interface LoaderRequest {
  file: string;
  name: string;
  outputPath: string;
}

export interface Executable {
  absolutePath: string;
  /** Where the bundle puts it, relative to the output folder: orbels/<md5>. */
  fileName: string;
  /** MD5 of its bytes, lower-case hexadecimal. */
  digest: string;
  bytes: Uint8Array;
}

export class OrbelBundlerError extends Error {}
export function parseLoaderRequest(source: string): LoaderRequest | null;
export function loadExecutable(source: string, importer: string | null | undefined): Executable;
export function commonJsAsModule(code: string): string;
export function orbelVite(options?: OrbelRollupOptions): VitePlugin;
export function orbelRollup(options?: OrbelRollupOptions): VitePlugin;
export function orbelEsbuild(options?: OrbelEsbuildOptions): EsbuildPlugin;
