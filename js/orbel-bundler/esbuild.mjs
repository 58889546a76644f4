// import orbel from '@orbel/bundler/esbuild'
export { orbelEsbuild as default } from './index.cjs';
