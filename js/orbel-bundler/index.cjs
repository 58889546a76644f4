'use strict';
// Teaches Vite, Rollup and esbuild the two things that orbelgen's output asks of webpack:
//
// 1. The dial module (lib/zdialapp.js) imports each orbel executable with a webpack inline
//    request, "file-loader?name=[md5:hash:hex]&&outputPath=orbels!PATH". Here, as webpack's
//    file-loader does, the executable is emitted as orbels/<md5 of its bytes> and the
//    import's default value is the URL it is served at, so the digest the dial module
//    names is the digest of what the daemon downloads.
// 2. The message and service modules that protoc writes (*_pb.js, *_pb_service.js) are
//    CommonJS, imported by name from the ES module wrappers. Bundlers convert them; Vite's
//    dev server serves project files as they are, so there they are wrapped as ES modules
//    while they are served (the files on disk stay as generated).
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');

const kLoader = 'file-loader';
const kPluginName = 'orbel-bundler';
// Marks the resolved id of an executable, so that no other plugin tries to read it as code.
const kVirtualPrefix = '\0orbel-executable:';
// The modules protoc writes beside the wrappers, which are CommonJS.
const kGeneratedCommonJs = /_pb(_service)?\.js$/;
// A module that holds an import or export statement is an ES module already.
const kModuleSyntax = /^\s*(import\s*[\w{*'"]|export\s)/m;
// The name under which a wrapped module exports its module.exports.
const kExportsBinding = '__orbel_commonjs_exports';

class OrbelBundlerError extends Error {}

// The request of an import, split as webpack reads it: null when it is not a file-loader
// request. `name` and `outputPath` as file-loader takes them (the only options the dial
// module uses); anything else is refused by name rather than ignored.
function parseLoaderRequest(source) {
  const request = source.replace(/^-?!+/, '');
  const bang = request.indexOf('!');
  if (bang < 0) return null;
  const loader = request.slice(0, bang);
  if (loader !== kLoader && !loader.startsWith(`${kLoader}?`)) return null;
  const options = { name: '[md5:hash:hex]', outputPath: '' };
  for (const pair of loader.slice(kLoader.length + 1).split('&')) {
    if (pair === '') continue;
    const equals = pair.indexOf('=');
    const key = equals < 0 ? pair : pair.slice(0, equals);
    const value = equals < 0 ? '' : decodeURIComponent(pair.slice(equals + 1));
    if (key !== 'name' && key !== 'outputPath') {
      throw new OrbelBundlerError(`${kPluginName}: file-loader option "${key}" in "${source}" is not supported`);
    }
    options[key] = value;
  }
  return { file: request.slice(bang + 1), ...options };
}

function md5(bytes) {
  return crypto.createHash('md5').update(bytes).digest('hex');
}

// The emitted file's name under the build's output, from file-loader's name template.
function emittedName(request, absolutePath, digest) {
  const ext = path.extname(absolutePath);
  const name = request.name.replace(/\[([^\]]+)\]/g, (token, inner) => {
    if (inner === 'md5:hash:hex' || inner === 'md5:hash' || inner === 'md5:contenthash:hex') return digest;
    if (inner === 'name') return path.basename(absolutePath, ext);
    if (inner === 'ext') return ext.slice(1);
    throw new OrbelBundlerError(`${kPluginName}: file-loader name token ${token} is not supported`);
  });
  return path.posix.join(request.outputPath.replace(/\\/g, '/'), name);
}

// Reads the executable an import names: {absolutePath, fileName, digest, bytes}. A missing
// one names the dial module and the path, which is what the developer has to fix.
function loadExecutable(source, importer) {
  const request = parseLoaderRequest(source);
  const absolutePath = path.resolve(importer ? path.dirname(importer) : process.cwd(), request.file);
  let bytes;
  try {
    bytes = fs.readFileSync(absolutePath);
  } catch (error) {
    throw new OrbelBundlerError(
      `${kPluginName}: the dial module ${importer ?? '(unknown)'} imports the orbel executable ` +
        `"${request.file}", which cannot be read at ${absolutePath} (${error.code ?? error.message}): ` +
        'build the orbel there, or fix its path in orbel.index and run orbelgen again',
    );
  }
  const digest = md5(bytes);
  return { absolutePath, fileName: emittedName(request, absolutePath, digest), digest, bytes };
}

function urlModule(url) {
  return `export default ${JSON.stringify(url)};\n`;
}

// The ES module form of a generated CommonJS module, for a server that serves modules one
// by one: each require() becomes an import, each `exports.NAME =` a named export.
function commonJsAsModule(code) {
  const required = [];
  const requirePattern = /\brequire\(\s*(['"])([^'"]+)\1\s*\)/g;
  for (const match of code.matchAll(requirePattern)) {
    if (!required.includes(match[2])) required.push(match[2]);
  }
  const names = new Set();
  for (const match of code.matchAll(/^(?:module\.)?exports\.([A-Za-z_$][\w$]*)\s*=/gm)) {
    if (match[1] !== 'default' && match[1] !== '__esModule') names.add(match[1]);
  }
  // A module namespace of Vite's pre-bundled CommonJS dependency is its module.exports
  // already; one of these wrapped modules hands its module.exports over by name.
  const lines = required.map((name, i) => `import * as __orbel_required${i} from ${JSON.stringify(name)};`);
  const table = required.map(
    (name, i) => `${JSON.stringify(name)}: __orbel_required${i}.${kExportsBinding} ?? __orbel_required${i}`,
  );
  lines.push(
    'const __orbel_module = { exports: {} };',
    `const __orbel_table = { ${table.join(', ')} };`,
    'const __orbel_require = (name) => {',
    '  if (Object.prototype.hasOwnProperty.call(__orbel_table, name)) return __orbel_table[name];',
    '  throw new Error(`require(${JSON.stringify(name)}): not a static require of this module`);',
    '};',
    '(function (module, exports, require) {',
    code,
    '}).call(__orbel_module.exports, __orbel_module, __orbel_module.exports, __orbel_require);',
    'export default __orbel_module.exports;',
    `export const ${kExportsBinding} = __orbel_module.exports;`,
  );
  if (names.size > 0) lines.push(`export const { ${[...names].join(', ')} } = __orbel_module.exports;`);
  return `${lines.join('\n')}\n`;
}

function isGeneratedCommonJs(id, code, include) {
  const file = id.split('?')[0];
  if (file.includes('/node_modules/') || !include.test(file)) return false;
  return !kModuleSyntax.test(code) && /\b(require\(|exports\.)/.test(code);
}

// Rollup's and Vite's plugin. Options: `include` (a RegExp of the CommonJS modules that
// Vite's dev server wraps; default the *_pb.js and *_pb_service.js that protoc writes).
function orbelRollup(options = {}) {
  const include = options.include ?? kGeneratedCommonJs;
  // digest -> absolute path of the executables that the dev server serves.
  const served = new Map();
  let base = null; // Vite's public base; null under plain Rollup
  let serving = false;
  const urlOf = (fileName) => `${base}${fileName}`;
  return {
    name: kPluginName,
    enforce: 'pre',
    configResolved(config) {
      base = config.base ?? '/';
      serving = config.command === 'serve';
    },
    config(_config, env) {
      // The generated modules need these two; listed so that the dev server bundles them
      // before the first page load rather than finding them on the way and reloading.
      if (env?.command !== 'serve') return undefined;
      return { optimizeDeps: { include: ['google-protobuf', '@improbable-eng/grpc-web'] } };
    },
    resolveId(source, importer) {
      let request;
      try {
        request = parseLoaderRequest(source);
      } catch (error) {
        this.error(error.message);
      }
      if (!request) return null;
      // The importer travels with the id, so that a failure to read names the dial module.
      return `${kVirtualPrefix}${JSON.stringify([source, importer ?? null])}`;
    },
    load(id) {
      if (!id.startsWith(kVirtualPrefix)) return null;
      const [source, importer] = JSON.parse(id.slice(kVirtualPrefix.length));
      let executable;
      try {
        executable = loadExecutable(source, importer);
      } catch (error) {
        this.error(error.message);
      }
      if (this.addWatchFile) this.addWatchFile(executable.absolutePath);
      if (serving) {
        served.set(executable.digest, executable.absolutePath);
        return urlModule(urlOf(executable.fileName));
      }
      const reference = this.emitFile({
        type: 'asset',
        fileName: executable.fileName,
        source: executable.bytes,
      });
      if (base !== null) return urlModule(urlOf(executable.fileName));
      return `export default import.meta.ROLLUP_FILE_URL_${reference};\n`;
    },
    transform(code, id) {
      if (!serving || !isGeneratedCommonJs(id, code, include)) return null;
      return { code: commonJsAsModule(code), map: null };
    },
    configureServer(server) {
      // Serves each executable the dial module named, at the URL the import gave, only
      // while its bytes still have the digest in that URL.
      server.middlewares.use((req, res, next) => {
        let pathname;
        try {
          pathname = decodeURIComponent(new URL(req.url, 'http://localhost').pathname);
        } catch {
          next();
          return;
        }
        const digest = pathname.slice(pathname.lastIndexOf('/') + 1);
        const file = served.get(digest);
        if (!file || !pathname.startsWith(base)) {
          next();
          return;
        }
        fs.readFile(file, (error, bytes) => {
          if (error || md5(bytes) !== digest) {
            res.statusCode = 404;
            res.end(`${kPluginName}: ${file} no longer has the digest ${digest}`);
            return;
          }
          res.setHeader('Content-Type', 'application/octet-stream');
          res.setHeader('Content-Length', String(bytes.length));
          res.end(bytes);
        });
      });
    },
  };
}

// Vite's plugin is Rollup's: Vite runs Rollup's hooks and adds its own.
const orbelVite = orbelRollup;

// esbuild's plugin. The executables are written beside the bundle (under the output folder
// of the build) when esbuild writes its output, and the import gives the path relative to
// the page, or under `publicPath` when the build sets one. With `clean`, the files of the
// output's executable folders that this build did not write are removed: each rebuild of
// an orbel leaves a new digest, and esbuild itself never empties its output folder.
function orbelEsbuild({ clean = false } = {}) {
  return {
    name: kPluginName,
    setup(build) {
      const emitted = new Map();
      const namespace = kPluginName;
      build.onStart(() => emitted.clear());
      build.onResolve({ filter: new RegExp(`^-?!*${kLoader}[?!]`) }, (args) => {
        try {
          if (!parseLoaderRequest(args.path)) return undefined;
        } catch (error) {
          return { errors: [{ text: error.message }] };
        }
        return { path: args.path, namespace, pluginData: { importer: args.importer } };
      });
      build.onLoad({ filter: /.*/, namespace }, (args) => {
        let executable;
        try {
          executable = loadExecutable(args.path, args.pluginData?.importer);
        } catch (error) {
          return { errors: [{ text: error.message }] };
        }
        emitted.set(executable.fileName, executable.absolutePath);
        const publicPath = build.initialOptions.publicPath ?? '';
        const url = publicPath ? `${publicPath.replace(/\/?$/, '/')}${executable.fileName}` : executable.fileName;
        return { contents: urlModule(url), loader: 'js', watchFiles: [executable.absolutePath] };
      });
      build.onEnd((result) => {
        const { outdir, outfile, write } = build.initialOptions;
        if (result.errors.length > 0 || write === false) return;
        const out = outdir ?? (outfile ? path.dirname(outfile) : null);
        if (!out) {
          result.errors.push({ text: `${kPluginName}: set outdir or outfile, where the orbel executables go` });
          return;
        }
        const folders = new Set();
        for (const [fileName, absolutePath] of emitted) {
          const target = path.join(out, fileName);
          folders.add(path.dirname(target));
          fs.mkdirSync(path.dirname(target), { recursive: true });
          fs.copyFileSync(absolutePath, target);
        }
        if (!clean) return;
        const kept = new Set([...emitted.keys()].map((fileName) => path.join(out, fileName)));
        for (const folder of folders) {
          for (const entry of fs.readdirSync(folder)) {
            const file = path.join(folder, entry);
            if (!kept.has(file) && /^[0-9a-f]{32}$/.test(entry)) fs.rmSync(file, { force: true });
          }
        }
      });
    },
  };
}

module.exports = {
  OrbelBundlerError,
  commonJsAsModule,
  loadExecutable,
  orbelEsbuild,
  orbelRollup,
  orbelVite,
  parseLoaderRequest,
};
