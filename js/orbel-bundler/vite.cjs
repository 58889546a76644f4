'use strict';
// const orbel = require('@orbel/bundler/vite')
const { orbelVite } = require('./index.cjs');

module.exports = orbelVite;
module.exports.default = orbelVite;
