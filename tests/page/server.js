// The page's test server: serves web/ the way the window shell does (the bridge script inserted
// as the first script of index.html) and answers /api/methods and /api/call from a scripted
// back end. Loopback only.
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');

const repoRoot = path.resolve(__dirname, '..', '..');
const webDir = path.join(repoRoot, 'web');

// The window shell's own bridge script, the one the program serves.
function bridgeScriptPath() {
  return path.join(repoRoot, 'src', 'shell', 'bridge.js');
}

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
};

const BRIDGE_TAG = '<script src="/bridge.js"></script>';

// Puts the bridge script before the document's first script, so that the page files stay
// exactly as written.
function injectBridgeScript(html) {
  const first = html.search(/<script\b/i);
  if (first >= 0) return html.slice(0, first) + BRIDGE_TAG + html.slice(first);
  const end = html.search(/<\/body>/i);
  return end >= 0 ? html.slice(0, end) + BRIDGE_TAG + html.slice(end) : html + BRIDGE_TAG;
}

// The window shell's policy, word for word: the page's own files only, and its inline scripts
// (a script element without src) by hash, so the tests notice inline handlers, inline styles,
// injected markup or eval exactly as the program would.
function contentSecurityPolicy(html) {
  const hashes = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script/gi)]
    .filter((match) => !/(^|\s)src\s*=/i.test(match[1]))
    .map((match) => ` 'sha256-${crypto.createHash('sha256').update(match[2]).digest('base64')}'`);
  return [
    "default-src 'none'",
    `script-src 'self'${hashes.join('')}`,
    "style-src 'self'",
    "img-src 'self'",
    "font-src 'self'",
    "connect-src 'self'",
    "base-uri 'none'",
    "form-action 'none'",
    "frame-ancestors 'none'",
  ].join('; ');
}

function send(res, status, type, body, headers = {}) {
  res.writeHead(status, {'Content-Type': type, 'Cache-Control': 'no-store', ...headers});
  res.end(body);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > 8 * 1024 * 1024) {
        reject(new Error('request body too large'));
        req.destroy();
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

async function answerCall(req, res, backend) {
  let request;
  try {
    request = JSON.parse(await readBody(req));
  } catch (err) {
    send(res, 400, 'text/plain; charset=utf-8', 'invalid request body');
    return;
  }
  const method = typeof request?.method === 'string' ? request.method : '';
  const args = Array.isArray(request?.args) ? request.args : [];
  try {
    const result = await backend.call(method, args);
    send(res, 200, 'application/json', JSON.stringify({result}));
  } catch (err) {
    if (err.httpStatus) {
      send(res, err.httpStatus, 'text/plain; charset=utf-8', err.message);
    } else {
      send(res, 200, 'application/json', JSON.stringify({error: err.message}));
    }
  }
}

async function handle(req, res, backend) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const name = decodeURIComponent(url.pathname);
  if (req.method === 'POST' && name === '/api/call') return answerCall(req, res, backend);
  if (req.method !== 'GET') return send(res, 405, 'text/plain', 'method not allowed');
  if (name === '/api/methods') {
    return send(res, 200, 'application/json', JSON.stringify(backend.offered));
  }
  if (name === '/bridge.js') {
    return send(res, 200, CONTENT_TYPES['.js'], fs.readFileSync(bridgeScriptPath()));
  }
  if (name === '/' || name === '/index.html') {
    const html = injectBridgeScript(fs.readFileSync(path.join(webDir, 'index.html'), 'utf8'));
    return send(res, 200, CONTENT_TYPES['.html'], html,
      {'Content-Security-Policy': contentSecurityPolicy(html)});
  }
  // Only the page's own files, by their path below web/ (no segment may start with a dot).
  const file = name.slice(1);
  if (/^[\w-][\w.-]*(\/[\w-][\w.-]*)*$/.test(file)) {
    const full = path.join(webDir, file);
    if (fs.existsSync(full) && fs.statSync(full).isFile()) {
      const type = CONTENT_TYPES[path.extname(file)] || 'application/octet-stream';
      return send(res, 200, type, fs.readFileSync(full));
    }
  }
  return send(res, 404, 'text/plain', 'not found');
}

// Starts a server on a free loopback port; answers {url, close}.
function startPageServer(backend) {
  const server = http.createServer((req, res) => {
    handle(req, res, backend).catch((err) => send(res, 500, 'text/plain', String(err)));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      resolve({
        url: `http://127.0.0.1:${port}/`,
        close: () => new Promise((done) => {
          server.closeAllConnections();
          server.close(() => done());
        }),
      });
    });
  });
}

module.exports = {bridgeScriptPath, contentSecurityPolicy, injectBridgeScript, startPageServer};
