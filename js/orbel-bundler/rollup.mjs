// import orbel from '@orbel/bundler/rollup'
export { orbelRollup as default } from './index.cjs';
