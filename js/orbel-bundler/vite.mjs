// import orbel from '@orbel/bundler/vite'
export { orbelVite as default } from './index.cjs';
