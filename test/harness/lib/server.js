// One loopback listener (http or https) with JSON routes and WebSocket routes.

import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { WebSocketServer } from 'ws';

const MAX_REQUEST_BODY = 1 << 20;

// Reads a request body up to MAX_REQUEST_BODY bytes.
function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_REQUEST_BODY) {
        reject(new Error('request body too large'));
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

// Starts a server on 127.0.0.1 with a port chosen by the system.
//   tls: {cert, key} file names, or null for plain http/ws
//   routes: {"POST /path": async (body, req) => reply} where reply is
//     {status, json, headers} | {status, raw, contentType, headers}; body is the parsed JSON (or
//     undefined when the body is not JSON; the raw bytes are in req.rawBody)
//   wsRoutes: {"/path": (ws, req) => void}
export async function listen({ tls = null, routes = {}, wsRoutes = {} }) {
  const handler = async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const route = routes[`${req.method} ${url.pathname}`];
    if (!route) {
      res.writeHead(404, { 'content-type': 'application/json' });
      res.end('{"ok":false,"error":"not_found"}');
      return;
    }
    try {
      const raw = await readBody(req);
      req.rawBody = raw;
      req.query = url.searchParams;
      let body;
      try {
        body = raw.length ? JSON.parse(raw.toString('utf8')) : undefined;
      } catch {
        body = undefined;
      }
      const reply = (await route(body, req)) ?? { status: 200, json: {} };
      if (reply.raw !== undefined) {
        res.writeHead(reply.status ?? 200, {
          ...(reply.headers ?? {}),
          'content-type': reply.contentType ?? 'application/octet-stream',
        });
        res.end(reply.raw);
      } else {
        res.writeHead(reply.status ?? 200, { ...(reply.headers ?? {}), 'content-type': 'application/json' });
        res.end(JSON.stringify(reply.json));
      }
    } catch (err) {
      if (!res.headersSent) res.writeHead(500, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ ok: false, error: 'internal', detail: String(err?.message ?? err) }));
    }
  };

  const server = tls
    ? https.createServer({ cert: fs.readFileSync(tls.cert), key: fs.readFileSync(tls.key) }, handler)
    : http.createServer(handler);
  const wss = new WebSocketServer({ noServer: true, maxPayload: 16 << 20 });
  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  server.on('secureConnection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  server.on('upgrade', (req, socket, head) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    const route = wsRoutes[path];
    if (!route) {
      socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    wss.handleUpgrade(req, socket, head, (ws) => route(ws, req));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const port = server.address().port;
  return {
    port,
    url: `${tls ? 'https' : 'http'}://127.0.0.1:${port}`,
    wsUrl: `${tls ? 'wss' : 'ws'}://127.0.0.1:${port}`,
    close() {
      for (const c of wss.clients) c.terminate();
      for (const s of sockets) s.destroy();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

// The text of a WebSocket message as the ws library delivers it.
export function messageText(data) {
  if (Array.isArray(data)) return Buffer.concat(data).toString('utf8');
  return Buffer.from(data).toString('utf8');
}
