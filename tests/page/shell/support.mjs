// Helpers of the shell's browser and window tests and of marlix-gui's browser test: starting
// the program and following what it prints, chromium, and requests from outside the browser.
import {spawn} from 'node:child_process';
import http from 'node:http';
import {existsSync, mkdtempSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {CHROMIUM_PATH, launchChromium} from '../chromium.js';

// Ends the test file as skipped, with the reason on the output (ctest counts exit 77 as a skip).
export function skip(reason) {
  console.log(`skipped: ${reason}`);
  process.exit(77);
}

// The echo shell program the build made; ctest names it in ECHO_SHELL.
export function echoShellPath() {
  const path = process.env.ECHO_SHELL;
  if (!path) skip('ECHO_SHELL is not set (run this test through ctest)');
  return path;
}

// A running program whose standard output is collected line by line.
export class Program {
  constructor(command, args, options = {}) {
    this.dataDir = mkdtempSync(join(tmpdir(), 'marlix-shell-'));
    this.lines = [];
    this.stderr = '';
    this.waiters = [];
    this.child = spawn(command, args.map((a) => (a === '$DATA' ? this.dataDir : a)), {
      stdio: ['ignore', 'pipe', 'pipe'],
      ...options,
    });
    let partial = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      partial += chunk;
      const parts = partial.split('\n');
      partial = parts.pop();
      this.lines.push(...parts);
      this.wake();
    });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => {
      this.stderr += chunk;
    });
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exitCode = code;
        this.exitSignal = signal;
        this.wake();
        resolve(code);
      });
    });
  }

  wake() {
    for (const w of this.waiters.splice(0)) w();
  }

  // The first line from line `from` on that matches `pattern`, waiting up to `ms` for it.
  async waitFor(pattern, ms = 30000, from = 0) {
    const deadline = Date.now() + ms;
    for (;;) {
      const line = this.lines.slice(from).find((l) => pattern.test(l));
      if (line !== undefined) return line;
      if (this.exitCode !== undefined || this.exitSignal) {
        throw new Error(`program ended before printing ${pattern}:\n${this.output()}`);
      }
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`no line matching ${pattern} within ${ms} ms:\n${this.output()}`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          resolve();
        });
      });
    }
  }

  has(line) {
    return this.lines.includes(line);
  }

  output() {
    return `--- stdout\n${this.lines.join('\n')}\n--- stderr\n${this.stderr}`;
  }

  // Stops the process (by its own id when the program reported one) and waits for it.
  async stop(pid = this.child.pid, signal = 'SIGTERM', ms = 30000) {
    try {
      process.kill(pid, signal);
    } catch {
      // already gone
    }
    const timeout = new Promise((resolve) => setTimeout(() => resolve('timeout'), ms));
    const result = await Promise.race([this.exited, timeout]);
    if (result === 'timeout') {
      this.child.kill('SIGKILL');
      throw new Error(`program did not stop within ${ms} ms:\n${this.output()}`);
    }
    return this.exitCode;
  }

  cleanup() {
    if (this.exitCode === undefined && !this.exitSignal) this.child.kill('SIGKILL');
    rmSync(this.dataDir, {recursive: true, force: true});
  }
}

// playwright-core's chromium, or the test file ends as skipped when Debian's chromium or
// playwright-core is missing.
export async function requireChromium() {
  if (!existsSync(CHROMIUM_PATH)) skip(`${CHROMIUM_PATH} is missing (scripts/install-page-deps installs chromium)`);
  try {
    return (await import('playwright-core')).chromium;
  } catch {
    skip('playwright-core is not installed (scripts/install-page-deps runs npm ci in tests/page)');
  }
}

// The launch address (with its secret) that `program` printed for the user.
export async function printedLaunchURL(program) {
  return (await program.waitFor(/http:\/\/127\.0\.0\.1:\d+\/\?key=[0-9a-f]+/)).trim();
}

// The launch address `program` printed, its origin and port, and chromium started to open it.
export async function openLaunchAddress(program, chromium) {
  const launchURL = await printedLaunchURL(program);
  const {origin, port} = new URL(launchURL);
  return {launchURL, origin, port: Number(port), browser: await launchChromium(chromium)};
}

// The headers of a call from outside the browser with the session cookie of `context` (which
// has opened the launch address), and the same call's headers with what the server must
// refuse: no cookie, a foreign Host, a foreign Origin.
export async function callHeaders(context, port) {
  const [cookie] = await context.cookies();
  const session = `${cookie.name}=${cookie.value}`;
  const json = {'Content-Type': 'application/json'};
  return {
    good: {...json, Host: `127.0.0.1:${port}`, Cookie: session},
    refused: [
      ['no cookie', {...json, Host: `127.0.0.1:${port}`}],
      ['foreign Host', {...json, Host: `evil.example:${port}`, Cookie: session}],
      ['foreign Origin', {...json, Host: `127.0.0.1:${port}`, Cookie: session, Origin: 'http://evil.example'}],
    ],
  };
}

// One raw request to the page server on 127.0.0.1:`port` from outside the browser, every
// header as given (Host included: node adds none).
export function rawRequest(port, {method = 'POST', path = '/api/call', headers = {}, body = ''}) {
  return new Promise((resolve, reject) => {
    const req = http.request({host: '127.0.0.1', port, method, path, headers, setHost: false}, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (c) => (text += c));
      res.on('end', () => resolve({status: res.statusCode, headers: res.headers, body: text}));
    });
    req.on('error', reject);
    req.end(body);
  });
}
