// The update manifest server: an HTTPS server on 127.0.0.1 that serves the files of a
// folder (manifests, ".sig" files, packages) and scripts the ways a transfer can go
// wrong. The test writes the files; the server only reads them.
//
//   node update_server.js --cert F --key F --root DIR
//
// Prints {"ev":"ready","port":N}, then {"ev":"request","path":..,"ua":..} for every
// request. Exits when stdin closes.
//
// Path prefixes, any number of them in front of the file's path:
//   /redirect/N/...  answers 302 to /redirect/(N-1)/... (relative), and N = 0 serves the rest
//   /tohttp/...      answers 302 to http://127.0.0.1:<port>/... (a downgrade)
//   /short/...       serves a package (".pkg") one byte short (with a matching length)
//   /long/...        serves a package one byte longer than the file
//   /status/C/...    answers with status C and no body
// Manifests and signatures are served whole under /short and /long, so that only the
// package's transfer differs.

import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';

function arg(name) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : undefined;
}

const root = path.resolve(arg('--root'));
const emit = (o) => process.stdout.write(JSON.stringify(o) + '\n');

let port = 0;

const server = https.createServer(
  { cert: fs.readFileSync(arg('--cert')), key: fs.readFileSync(arg('--key')) },
  (req, res) => {
    const url = new URL(req.url, 'https://127.0.0.1');
    emit({ ev: 'request', path: url.pathname, ua: req.headers['user-agent'] ?? '' });
    let segs = url.pathname.split('/').filter((s) => s.length > 0);
    let bodyMode = 'whole';
    while (segs.length > 0) {
      const [head, ...rest] = segs;
      if (head === 'redirect' && rest.length > 0 && /^[0-9]+$/.test(rest[0])) {
        const n = Number(rest[0]);
        if (n > 0) {
          res.writeHead(302, { location: `/redirect/${n - 1}/${rest.slice(1).join('/')}` });
          res.end();
          return;
        }
        segs = rest.slice(1);
      } else if (head === 'tohttp') {
        res.writeHead(302, { location: `http://127.0.0.1:${port}/${rest.join('/')}` });
        res.end();
        return;
      } else if (head === 'status' && rest.length > 0) {
        res.writeHead(Number(rest[0]));
        res.end();
        return;
      } else if (head === 'short' || head === 'long') {
        bodyMode = head;
        segs = rest;
      } else {
        break;
      }
    }
    const file = path.join(root, ...segs);
    if (!file.startsWith(root + path.sep)) {
      res.writeHead(403);
      res.end();
      return;
    }
    fs.stat(file, (err, st) => {
      if (err || !st.isFile()) {
        res.writeHead(404, { 'content-type': 'text/plain' });
        res.end('not found');
        return;
      }
      const isPkg = file.endsWith('.pkg');
      let size = st.size;
      let extra = Buffer.alloc(0);
      if (isPkg && bodyMode === 'short') size = Math.max(0, size - 1);
      if (isPkg && bodyMode === 'long') extra = Buffer.from('x');
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': size + extra.length });
      if (size === 0) {
        res.end(extra);
        return;
      }
      const stream = fs.createReadStream(file, { start: 0, end: size - 1, highWaterMark: 1 << 20 });
      stream.on('end', () => res.end(extra));
      stream.pipe(res, { end: false });
    });
  },
);

server.listen(0, '127.0.0.1', () => {
  port = server.address().port;
  emit({ ev: 'ready', port });
});

process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
