// Helpers of the shell's browser and window tests and of marlix-gui's browser tests: starting
// the program and following what it prints, marlix-gui among the lab's peers, chromium, and
// requests from outside the browser.
import {spawn} from 'node:child_process';
import http from 'node:http';
import {existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {CHROMIUM_PATH, launchChromium} from '../chromium.js';

// The guard on a page's or a program's answer to one step of a test (a click, a request, a
// status poll, a signal): far beyond what it takes under the sanitizers on a loaded machine,
// so that only a hang runs into it.
export const kStepTimeout = 60000;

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

// `promise`'s value, or 'timeout' when it has not settled within `ms`. The timer goes either way:
// a pending one keeps the test file's process alive for the rest of `ms` once its tests end.
export async function orTimeout(promise, ms) {
  let timer;
  const timeout = new Promise((resolve) => {
    timer = setTimeout(() => resolve('timeout'), ms);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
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
  async waitFor(pattern, ms = kStepTimeout, from = 0) {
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
  async stop(pid = this.child.pid, signal = 'SIGTERM', ms = 2 * kStepTimeout) {
    try {
      process.kill(pid, signal);
    } catch {
      // already gone
    }
    if ((await orTimeout(this.exited, ms)) === 'timeout') {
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

// The launch address opens the page for one browser only: once the session cookie it hands
// out has been used, it answers only where that cookie is. So a test that opens the page in
// several contexts takes the cookie once and gives it to each, as one browser's tabs share
// it. The cookies of each launch address, taken on first use.
const sessionCookieJar = new Map();
export async function sessionCookies(browser, launchURL) {
  if (!sessionCookieJar.has(launchURL)) {
    const first = await browser.newContext();
    const res = await first.request.get(launchURL, {maxRedirects: 0});
    if (res.status() !== 303) throw new Error(`the launch address answered ${res.status()}`);
    sessionCookieJar.set(launchURL, await first.cookies());
    await first.close();
  }
  return sessionCookieJar.get(launchURL);
}

// A new context of `browser` that holds the session of `launchURL` (see sessionCookies).
export async function sessionContext(browser, launchURL) {
  const context = await browser.newContext();
  await context.addCookies(await sessionCookies(browser, launchURL));
  return context;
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

// The lab hosts sharing_lab left free for the test's own programs: {netns, address} each.
export function labHosts() {
  return (process.env.MARLIX_LAB_HOSTS ?? '').split('\n').filter(Boolean).map((line) => {
    const [netns, address] = line.split(' ');
    return {netns, address};
  });
}

// marlix-gui as a leaf of the lab's ultrapeers `seeds` (endpoints) on a fresh data root, on the
// lab's port without port mapping, with `settings` over those; without a display, so it
// prints its launch address. With `netns` it runs on that lab host (root only: the test itself
// runs on another). `root`, the data root, goes at cleanup.
export class LabGui extends Program {
  constructor(gui, {seeds, netns, settings = {}, name = 'gui'}) {
    const root = mkdtempSync(join(tmpdir(), `marlix-${name}-`));
    mkdirSync(join(root, 'data'));
    writeFileSync(join(root, 'data', 'gui-settings.json'), JSON.stringify({
      version: 14, peer_mode: 'leaf', peer_target: seeds.length, listen_port: 6346, network_mode: 'ipv4',
      upnp_enabled: false, ...settings,
    }));
    writeFileSync(join(root, 'data', 'bootstrap-peers.txt'), seeds.map((s) => `${s}\n`).join(''));
    // GTK keeps its one-time allocations to the end of the process.
    const env = {...process.env, MARLIX_ROOT: root, ASAN_OPTIONS: 'detect_leaks=0'};
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    super(netns ? 'ip' : gui, netns ? ['netns', 'exec', netns, gui] : [], {env});
    this.root = root;
    this.name = name;
    this.netns = netns;
  }

  downloads(name = '') {
    return join(this.root, 'downloads', name);
  }

  settings() {
    return JSON.parse(readFileSync(join(this.root, 'data', 'gui-settings.json'), 'utf8'));
  }

  // The records named `msg` in its log so far (one JSON object a line).
  logRecords(msg) {
    let text = '';
    try {
      text = readFileSync(join(this.root, 'logs', 'marlix.log'), 'utf8');
    } catch {
      return [];
    }
    return text.split('\n').filter((l) => l.includes(msg)).flatMap((l) => {
      try {
        const r = JSON.parse(l);
        return r.msg === msg ? [r] : [];
      } catch {
        return [];  // a line still being written
      }
    });
  }

  // The first record named `msg` (for which `pred` holds), waiting up to `ms` for it.
  async waitForRecord(msg, ms, pred = () => true) {
    const deadline = Date.now() + ms;
    for (;;) {
      const found = this.logRecords(msg).find(pred);
      if (found) return found;
      if (this.exitCode !== undefined || this.exitSignal) throw new Error(`${this.name} ended:\n${this.output()}`);
      if (Date.now() > deadline) throw new Error(`${this.name} never logged "${msg}" within ${ms} ms:\n${this.output()}`);
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  }

  // Chromium (in the program's namespace) on its page, once the page has its first status.
  async openPage(chromium) {
    const launchURL = await printedLaunchURL(this);
    this.browser = await launchChromium(chromium, {netns: this.netns});
    const page = await (await this.browser.newContext()).newPage();
    page.on('pageerror', (err) => console.log(`${this.name} page error: ${err.message}`));
    await page.goto(launchURL);
    await page.waitForFunction(() => typeof marlixPage !== 'undefined' && marlixPage.status.currentStatus() !== null);
    return page;
  }

  // Closes its browser and stops it with SIGTERM; the exit code, or the failure's text.
  async close(ms = 2 * kStepTimeout) {
    if (this.browser) await this.browser.close().catch(() => {});
    const code = await this.stop(this.child.pid, 'SIGTERM', ms).catch((err) => err.message);
    this.cleanup();
    rmSync(this.root, {recursive: true, force: true});
    return code;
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
