// A small static file server for the sample page, on 127.0.0.1 only. The daemon fetches
// the orbel executable from the same server, so it must serve the files webpack emitted
// under "orbels" too. Used by scripts/demo-web and the browser test.
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const kTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.png': 'image/png',
};

// Resolves to {server, port, origin, close()}. onRequest, when given, sees each request's
// method, path and user agent before it is answered; `redirects` maps a path to the
// Location of a 302 answer for it (tests of where the daemon follows a redirect).
function serveStatic(root, { port = 0, onRequest, redirects = {} } = {}) {
  const base = path.resolve(root);
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (onRequest) {
      onRequest({ method: req.method, path: url.pathname, agent: req.headers['user-agent'] ?? '' });
    }
    if (Object.hasOwn(redirects, url.pathname)) {
      res.writeHead(302, { Location: redirects[url.pathname] }).end();
      return;
    }
    let file;
    try {
      file = path.join(base, path.normalize(decodeURIComponent(url.pathname)));
    } catch {
      res.writeHead(400).end('bad path');
      return;
    }
    if (file.endsWith(path.sep)) file = path.join(file, 'index.html');
    const stat = fs.statSync(file, { throwIfNoEntry: false });
    if (!file.startsWith(base + path.sep) || !stat?.isFile() || !['GET', 'HEAD'].includes(req.method)) {
      res.writeHead(404).end('not found');
      return;
    }
    res.writeHead(200, {
      'Content-Type': kTypes[path.extname(file)] ?? 'application/octet-stream',
      'Content-Length': stat.size,
      'Cache-Control': 'no-store',
    });
    if (req.method === 'HEAD') res.end();
    else fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      const bound = server.address().port;
      resolve({
        server,
        port: bound,
        origin: `http://127.0.0.1:${bound}`,
        close() {
          server.closeAllConnections();
          return new Promise((done) => server.close(done));
        },
      });
    });
  });
}

module.exports = { serveStatic };
