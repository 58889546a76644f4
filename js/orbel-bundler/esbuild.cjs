'use strict';
// const orbel = require('@orbel/bundler/esbuild')
const { orbelEsbuild } = require('./index.cjs');

module.exports = orbelEsbuild;
module.exports.default = orbelEsbuild;
