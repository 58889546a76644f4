'use strict';
// const orbel = require('@orbel/bundler/rollup')
const { orbelRollup } = require('./index.cjs');

module.exports = orbelRollup;
module.exports.default = orbelRollup;
