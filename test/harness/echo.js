// An echo peer for transport tests: "/echo" sends every message back with its type,
// and a few text commands make it misbehave on purpose.
//
//   "cmd:big:N"        reply with one text message of N bytes
//   "cmd:close:CODE"   close the connection with CODE
//   "cmd:ping"         send a ping (the pong is reported as "echo.pong")
//   "cmd:drop"         cut the TCP connection without a close message
//   "cmd:stall"        stop reading from the connection
//   "cmd:headers"      reply with the opening request's headers as JSON
//
// Events: echo.open {path, headers}, echo.message {binary, size}, echo.ping {path,
// data}, echo.pong {path}, echo.close {path, code, reason}. The path (with its query)
// tells the connections of one test apart.

import { emit } from './lib/events.js';
import { listen } from './lib/server.js';

export async function startEcho({ tls = null } = {}) {
  const onConnection = (ws, req) => {
    emit({ ev: 'echo.open', path: req.url, headers: req.headers });
    ws.on('message', (data, isBinary) => {
      const buf = Buffer.isBuffer(data) ? data : Buffer.concat(data);
      emit({ ev: 'echo.message', binary: isBinary, size: buf.length });
      const text = isBinary ? '' : buf.toString('utf8');
      if (text.startsWith('cmd:big:')) {
        ws.send('x'.repeat(Number(text.slice(8))));
      } else if (text.startsWith('cmd:close:')) {
        ws.close(Number(text.slice(10)));
      } else if (text === 'cmd:ping') {
        ws.ping(Buffer.from('hello'));
      } else if (text === 'cmd:stall') {
        req.socket.pause();
      } else if (text === 'cmd:drop') {
        ws.terminate();
      } else if (text === 'cmd:headers') {
        ws.send(JSON.stringify(req.headers));
      } else {
        ws.send(buf, { binary: isBinary });
      }
    });
    const path = req.url;
    ws.on('ping', (data) => emit({ ev: 'echo.ping', path, data: data.toString('utf8') }));
    ws.on('pong', () => emit({ ev: 'echo.pong', path }));
    ws.on('close', (code, reason) => emit({ ev: 'echo.close', path, code, reason: reason.toString('utf8') }));
    ws.on('error', () => {});
  };
  const server = await listen({
    tls,
    wsRoutes: { '/echo': onConnection },
    routes: {
      'POST /echo': (body, req) => ({ status: 200, json: { method: 'POST', body, headers: req.headers } }),
      'GET /echo': (body, req) => ({ status: 200, json: { method: 'GET', headers: req.headers } }),
      'GET /big': (body, req) => ({ status: 200, raw: 'y'.repeat(Number(req.query.get('n') ?? 0)), contentType: 'text/plain' }),
      'GET /redirect': () => ({ status: 302, raw: 'moved', contentType: 'text/plain', headers: { location: '/echo' } }),
      'GET /slow': async (body, req) => {
        await new Promise((r) => setTimeout(r, Number(req.query.get('ms') ?? 5000)));
        return { status: 200, json: { slow: true } };
      },
    },
  });
  return server;
}
