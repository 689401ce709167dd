// Helpers of the shell's browser and window tests: starting the echo shell program and
// following what it prints.
import {spawn} from 'node:child_process';
import http from 'node:http';
import {mkdtempSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';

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

  // The first line that matches `pattern`, waiting up to `ms` for it.
  async waitFor(pattern, ms = 30000) {
    const deadline = Date.now() + ms;
    for (;;) {
      const line = this.lines.find((l) => pattern.test(l));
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
