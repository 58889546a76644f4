// Bundles the sample page. orbelgen's dial module (lib/zdialapp.js) makes file-loader emit
// the orbel executable under "orbels", named by the MD5 digest of its content.
//
// scripts/build-example runs this from a staging copy of this folder and sets:
//   ORBEL_PROXY_DIR   the @orbel/proxy package (js/orbel-proxy in this repository)
//   ORBEL_NODE_MODULES  the node_modules that hold webpack, file-loader and grpc-web
const path = require('path');

const nodeModules = process.env.ORBEL_NODE_MODULES || path.resolve(__dirname, 'node_modules');
const proxyPackage = process.env.ORBEL_PROXY_DIR || path.resolve(__dirname, '../../js/orbel-proxy');

module.exports = {
  mode: 'development',
  devtool: false,
  context: __dirname,
  entry: './main.js',
  output: {
    filename: 'bundle.js',
    path: path.resolve(__dirname, 'dist'),
    // Relative, so the page's script finds the executable wherever the page is served.
    publicPath: '',
  },
  resolve: {
    alias: { '@orbel/proxy': proxyPackage },
    modules: ['node_modules', nodeModules],
  },
  resolveLoader: {
    modules: ['node_modules', nodeModules],
  },
  performance: { hints: false },
};
