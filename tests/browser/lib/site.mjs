// A web site that has adopted the Web Serial module: it serves the package
// (web/) under /rigvane-serial/, as a site that copies or installs it
// would, beside pages and scripts of its own.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { WEB_ROOT } from './harness.mjs';

const TYPES = { '.css': 'text/css', '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript' };

/**
 * Starts the site on a free port of 127.0.0.1. `routes` maps a path to
 * `(url) => text` (its type from the path's extension; none means HTML),
 * and `mounts` maps a path prefix to a folder served as it is.
 */
export async function startSite({ routes = {}, mounts = {} } = {}) {
  const folders = { '/rigvane-serial/': WEB_ROOT, ...mounts };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    const send = (file, body) => {
      const type = TYPES[path.extname(file)] ?? 'text/html';
      res.writeHead(200, { 'Content-Type': `${type}; charset=utf-8`, 'Cache-Control': 'no-store' });
      res.end(body);
    };
    if (routes[url.pathname]) return send(url.pathname, routes[url.pathname](url));
    for (const [prefix, root] of Object.entries(folders)) {
      if (!url.pathname.startsWith(prefix)) continue;
      const file = path.join(root, path.normalize(decodeURIComponent(url.pathname.slice(prefix.length))));
      if (file.startsWith(root + path.sep) && fs.existsSync(file) && fs.statSync(file).isFile()) {
        return send(file, fs.readFileSync(file));
      }
    }
    res.writeHead(404, { 'Content-Type': 'text/plain' });
    res.end('not found');
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return { port: server.address().port, close: () => new Promise((r) => server.close(r)) };
}
