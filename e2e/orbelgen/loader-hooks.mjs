// Module hooks that let Node load a generated front-end the way the bundler would:
// - a 'file-loader?...!PATH' request becomes a module whose default export is the path
//   the loader would serve the copied file under ("orbels/" + MD5 of its content);
// - the generated "index.js" and "zdialapp.js" are ES modules although their package is
//   CommonJS;
// - a CommonJS module that those ES modules import by name (the message and service
//   modules, @improbable-eng/grpc-web) is handed over with every export as a named one.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const kInterop = '?cjs-interop';
let libDir = '';

export async function initialize(data) {
  libDir = data.libDir;
}

function isGeneratedModule(url) {
  if (!url || !url.startsWith('file:')) return false;
  const file = fileURLToPath(url.split('?')[0]);
  const base = path.basename(file);
  return file.startsWith(libDir + path.sep) && (base === 'index.js' || base === 'zdialapp.js');
}

export async function resolve(specifier, context, nextResolve) {
  if (specifier.startsWith('file-loader?')) {
    const request = specifier.slice(specifier.indexOf('!') + 1);
    const file = path.isAbsolute(request)
      ? request
      : path.resolve(path.dirname(fileURLToPath(context.parentURL)), request);
    const served = 'orbels/' + createHash('md5').update(readFileSync(file)).digest('hex');
    const source = `export default ${JSON.stringify(served)};`;
    return { url: 'data:text/javascript,' + encodeURIComponent(source), shortCircuit: true };
  }
  const resolved = await nextResolve(specifier, context);
  if (isGeneratedModule(context.parentURL) && resolved.url.startsWith('file:') &&
      !isGeneratedModule(resolved.url)) {
    return { ...resolved, url: resolved.url + kInterop };
  }
  return resolved;
}

export async function load(url, context, nextLoad) {
  if (isGeneratedModule(url)) {
    return { format: 'module', source: readFileSync(fileURLToPath(url)), shortCircuit: true };
  }
  if (url.startsWith('file:') && url.endsWith(kInterop)) {
    const plain = await nextLoad(url.slice(0, -kInterop.length), context);
    if (plain.format !== 'commonjs') return plain;
    const file = fileURLToPath(url.slice(0, -kInterop.length));
    const names = Object.keys(createRequire(file)(file))
      .filter((name) => /^[A-Za-z_$][\w$]*$/.test(name) && name !== 'default');
    const source = [
      `import { createRequire } from 'node:module';`,
      `const exported = createRequire(${JSON.stringify(file)})(${JSON.stringify(file)});`,
      `export default exported;`,
      `export const { ${names.join(', ')} } = exported;`,
    ].join('\n');
    return { format: 'module', source, shortCircuit: true };
  }
  return nextLoad(url, context);
}

