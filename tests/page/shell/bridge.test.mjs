// The window shell's page server, driven by Chromium: the page loads through the launch
// address, finds window.go.main.DesktopApp and calls the echo object, and requests without the
// session cookie, with a foreign Host or from a foreign origin are refused.
import {readFileSync} from 'node:fs';
import http from 'node:http';
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';
import {
  Program, callHeaders, echoShellPath, openLaunchAddress, printedLaunchURL, rawRequest, requireChromium,
  sessionContext,
} from './support.mjs';
import pageServer from '../server.js';

const chromium = await requireChromium();
const echoShell = echoShellPath();

let program;
let browser;
let launchURL;
let origin;
let port;

before(async () => {
  program = new Program(echoShell, ['--data', '$DATA', '--no-window']);
  ({launchURL, origin, port, browser} = await openLaunchAddress(program, chromium));
});

after(async () => {
  if (browser) await browser.close();
  if (program) program.cleanup();
});

// One raw request from outside the browser, every header as given.
const request = (options) => rawRequest(port, options);

test('the page loads, binds the operations and calls the echo object', async () => {
  const context = await sessionContext(browser, launchURL);
  const page = await context.newPage();
  // Script errors only: the refused calls below log their status too.
  const consoleErrors = [];
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) consoleErrors.push(m.text());
  });
  page.on('pageerror', (err) => consoleErrors.push(err.message));
  await page.goto(launchURL);
  // The secret leaves the address bar at once.
  assert.equal(page.url(), `${origin}/`);
  await page.waitForFunction(() => document.getElementById('state').textContent === 'done');
  await program.waitFor(/^call Echo \["page loaded"\]$/);

  const answers = await page.evaluate(async () => {
    const app = window.go.main.DesktopApp;
    const out = {};
    out.names = Object.keys(app).sort();
    out.echo = await app.Echo({text: 'héllo <b>', list: [1, 2.5, null, true]});
    out.nothing = await app.Echo(undefined);
    try {
      await app.Fail('disk full');
    } catch (err) {
      out.failType = typeof err;
      out.fail = err;
    }
    try {
      await app.Echo();
    } catch (err) {
      out.badCall = err instanceof Error ? err.message : `not an Error: ${err}`;
    }
    return out;
  });
  assert.deepEqual(answers.names, ['Echo', 'Fail', 'GetClipboardText', 'SetClipboardText']);
  assert.deepEqual(answers.echo, {text: 'héllo <b>', list: [1, 2.5, null, true]});
  assert.equal(answers.nothing, null);
  // An operation's error reaches the page as its plain text.
  assert.equal(answers.failType, 'string');
  assert.equal(answers.fail, 'disk full');
  assert.equal(answers.badCall, 'bad call: Echo takes 1 argument, got 0');
  // Without a window the clipboard is unavailable, and the page hears why.
  assert.ok(program.has('call Echo ["clipboard failed: clipboard is unavailable: no window"]'), program.output());

  const [cookie] = await context.cookies();
  assert.equal(cookie.name, `marlix_session_${port}`);
  assert.equal(cookie.httpOnly, true);
  assert.equal(cookie.sameSite, 'Strict');
  assert.deepEqual(consoleErrors, []);

  const response = await page.goto(`${origin}/`);
  const headers = response.headers();
  assert.match(headers['content-security-policy'], /script-src 'self'/);
  assert.equal(headers['access-control-allow-origin'], undefined);
  await context.close();
});

test('calls without the cookie, with a foreign Host or from a foreign origin get 403', async () => {
  const context = await sessionContext(browser, launchURL);
  const page = await context.newPage();
  await page.goto(launchURL);
  const calls = await callHeaders(context, port);
  const call = (text) => JSON.stringify({method: 'Echo', args: [text]});

  const good = await request({headers: calls.good, body: call('good')});
  assert.equal(good.status, 200);
  assert.equal(good.body, '{"result":"good"}');

  for (const [name, headers] of calls.refused) {
    const res = await request({headers, body: call(name)});
    assert.equal(res.status, 403, name);
    assert.equal(res.headers['access-control-allow-origin'], undefined, name);
    assert.ok(!program.has(`call Echo ["${name}"]`), `${name} reached the operation`);
  }

  // In the browser: the same server under another name (a rebound DNS name would look so)
  // is refused, cookie or not.
  const other = await page.goto(`http://localhost:${port}/`);
  assert.equal(other.status(), 403);

  // A page of another origin on this machine: the cookie is same-site (ports do not count),
  // so only the Origin check keeps its call out.
  const foreign = http.createServer((req, res) => {
    res.writeHead(200, {'Content-Type': 'text/html'});
    res.end('<!doctype html><title>foreign</title>');
  });
  await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
  try {
    const foreignPage = await context.newPage();
    await foreignPage.goto(`http://127.0.0.1:${foreign.address().port}/`);
    const outcome = await foreignPage.evaluate(async (target) => {
      try {
        const res = await fetch(`${target}/api/call`, {
          method: 'POST',
          credentials: 'include',
          headers: {'Content-Type': 'application/json'},
          body: JSON.stringify({method: 'Echo', args: ['cross-origin']}),
        });
        return `status ${res.status}`;
      } catch (err) {
        return `blocked: ${err.message}`;
      }
    }, origin);
    assert.match(outcome, /^blocked: /);
    // The browser sent it (the answer is what it hid); the server must not have run it. The
    // program prints each call before it answers it, so once a call made after the refused one
    // is printed, the refused one would be printed too.
    const after = await request({headers: calls.good, body: call('after cross-origin')});
    assert.equal(after.status, 200);
    await program.waitFor(/^call Echo \["after cross-origin"\]$/);
    assert.ok(!program.has('call Echo ["cross-origin"]'), 'the cross-origin call reached the operation');
  } finally {
    foreign.close();
  }
  await context.close();
});

test('the Marlix page runs under the shell\'s content security policy', async () => {
  const real = new Program(echoShell, ['--data', '$DATA', '--no-window', '--marlix-page']);
  try {
    const url = await printedLaunchURL(real);
    const context = await browser.newContext();
    const page = await context.newPage();
    const problems = [];
    page.on('console', (m) => {
      if (/Content Security Policy|Refused to/.test(m.text())) problems.push(m.text());
    });
    page.on('pageerror', (err) => problems.push(err.message));
    await page.addInitScript(() => {
      window.marlixViolations = [];
      document.addEventListener('securitypolicyviolation', (e) =>
        window.marlixViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
    });
    const response = await page.goto(url);
    assert.equal(response.status(), 200);
    assert.match(response.headers()['content-security-policy'], /script-src 'self' 'sha256-/);
    // The page tests' server gives the same document under the same policy, so what the page
    // tests pass there holds in the program.
    const html = readFileSync(new URL('../../../web/index.html', import.meta.url), 'utf8');
    const served = pageServer.injectBridgeScript(html);
    assert.equal(await response.text(), served);
    assert.equal(response.headers()['content-security-policy'], pageServer.contentSecurityPolicy(served));
    // The page found the bound object (its own operations are missing here, so it does little)
    // and ran its start to the end, where it focuses the search box; a violation it caused on
    // the way is reported by then, or on a task queued before the next frame's.
    await page.waitForFunction(() => window.go && window.go.main && window.go.main.DesktopApp);
    await page.waitForLoadState('load');
    await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'search-input');
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
    const violations = await page.evaluate(() => window.marlixViolations);
    assert.deepEqual(violations, []);
    assert.deepEqual(problems, []);
    // The early theme script, allowed by its hash, ran before the page script.
    assert.equal(await page.evaluate(() => document.documentElement.dataset.themePreference), 'dark');
    await context.close();
  } finally {
    await real.stop();
    real.cleanup();
  }
});

test('SIGTERM ends the run through the shutdown hook', async () => {
  const code = await program.stop();
  assert.equal(code, 0, program.output());
  assert.ok(program.has('shutdown'), program.output());
  // The address with its secret is printed for the user and never logged.
  const secret = new URL(launchURL).searchParams.get('key');
  assert.ok(!program.stderr.includes(secret), 'the secret is in the log');
});
