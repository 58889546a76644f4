// The ES module face of the package; the plug-ins live in index.cjs, so that a CommonJS
// build script and an ES module one get the very same functions.
export {
  OrbelBundlerError,
  commonJsAsModule,
  loadExecutable,
  orbelEsbuild,
  orbelRollup,
  orbelVite,
  parseLoaderRequest,
} from './index.cjs';
