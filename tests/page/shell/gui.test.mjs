// marlix-gui itself on a temporary data root, driven by Chromium: the page loads, the
// application object's operations answer, calls without the session cookie, with a foreign
// Host or from a foreign origin are refused, a second start on the root prints the running
// page's address, and SIGTERM ends the program with "stopped" in
// runtime-status.json. The program joins the real network, so this runs only inside a lab
// namespace without a route out (gui_in_lab.sh makes it).
import {mkdtempSync, readFileSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import assert from 'node:assert/strict';
import {after, before, test} from 'node:test';
import {
  Program, callHeaders, kStepTimeout, openLaunchAddress, orTimeout, rawRequest, requireChromium, sessionContext,
  sessionCookies, skip,
} from './support.mjs';

if (!process.env.MARLIX_LAB_NAMESPACE) skip('not inside a lab namespace (run through gui_in_lab.sh)');
const chromium = await requireChromium();
const gui = process.env.MARLIX_GUI;
if (!gui) skip('MARLIX_GUI is not set (run this test through ctest)');

const root = mkdtempSync(join(tmpdir(), 'marlix-gui-'));
const statusFile = join(root, 'data', 'runtime-status.json');
const env = {...process.env, MARLIX_ROOT: root};
delete env.DISPLAY;
delete env.WAYLAND_DISPLAY;

let program;
let browser;
let launchURL;
let origin;
let port;

before(async () => {
  program = new Program(gui, [], {env});
  ({launchURL, origin, port, browser} = await openLaunchAddress(program, chromium));
});

after(async () => {
  if (browser) await browser.close();
  if (program) program.cleanup();
  rmSync(root, {recursive: true, force: true});
});

const request = (options) => rawRequest(port, options);

test('two status polls: the first answers everything, the next only what changed', async () => {
  // The session cookie straight from the launch address: no page is loaded, so nothing polls
  // but this test.
  const host = `127.0.0.1:${port}`;
  const [session] = await sessionCookies(browser, launchURL);
  const cookie = `${session.name}=${session.value}`;
  const headers = {'Content-Type': 'application/json', Host: host, Cookie: cookie};
  const call = async (method, args) => {
    const res = await request({headers, body: JSON.stringify({method, args})});
    assert.equal(res.status, 200, res.body);
    return JSON.parse(res.body).result;
  };
  const poll = (since) => call('GetStatusDelta', [since]);
  // A fresh root runs with port mapping off, no seeds and nothing in the shared Downloads
  // folder, so while no peer can be reached only the built-in host caches move on their own:
  // the node asks them at once and again after at least 15 s, each round failing here at once
  // for want of a route. Wait until the first round has failed; the whole status does not
  // count as a poll, so the first delta is still revision 1.
  const settled = Date.now() + 60000;
  for (;;) {
    const s = await call('GetStatus', []);
    if (s.network.bootstrap_attempts >= 1 && !s.network.bootstrap_in_flight) break;
    assert.ok(Date.now() < settled, `the first host-cache round did not end: ${JSON.stringify(s.network)}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  const first = await poll(0);
  assert.equal(first.revision, 1);
  assert.equal(first.full, true);
  assert.deepEqual(Object.keys(first), [
    'revision', 'full', 'core', 'endpoint_estimate', 'network', 'network_peers', 'ultrapeer',
    'inbound_diagnostics', 'ultrapeer_leaves', 'nat', 'downloads', 'download_items', 'wanted',
    'completed', 'settings', 'shared', 'shared_folders', 'shared_folder_summaries', 'shared_sessions',
  ]);
  assert.equal(first.core.core_state, 'running');
  assert.equal(first.core.root, root);
  const second = await poll(1);
  assert.equal(second.revision, 2);
  assert.equal(second.full, false);
  // The next host-cache round may still fall between the two polls on a slow machine: then
  // "network" comes again, and only for the round's own fields. Every other section is
  // unchanged and must stay out.
  if ('network' in second) {
    const moved = Object.keys(second.network).filter(
        (k) => JSON.stringify(second.network[k]) !== JSON.stringify(first.network[k]));
    assert.ok(moved.length > 0, 'an unchanged "network" was sent again');
    const bootstrap = ['bootstrap_in_flight', 'bootstrap_attempts', 'bootstrap_candidates', 'last_bootstrap_error'];
    assert.deepEqual(moved.filter((k) => !bootstrap.includes(k)), [], JSON.stringify(second.network));
  }
  assert.deepEqual(Object.keys(second).filter((k) => k !== 'network'), ['revision', 'full', 'core']);
});

test('the page loads and the application object answers', async () => {
  const context = await sessionContext(browser, launchURL);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (err) => errors.push(err.message));
  await page.goto(launchURL);
  assert.equal(page.url(), `${origin}/`);
  await page.waitForFunction(() => window.go && window.go.main && window.go.main.DesktopApp);
  const answers = await page.evaluate(async () => {
    const app = window.go.main.DesktopApp;
    const out = {names: Object.keys(app).sort()};
    out.prompt = await app.GetFirstRunShortcutPrompt();
    await app.SaveSearchWorkspaceDelta(JSON.stringify({version: 1, upserts: [{id: 'tab-1', query: 'q'}]}));
    out.workspace = JSON.parse(await app.LoadSearchWorkspace());
    try {
      await app.SaveSearchWorkspaceDelta('{"version":2}');
    } catch (err) {
      out.refused = err;
    }
    return out;
  });
  assert.ok(answers.names.includes('LoadSearchWorkspace'), answers.names.join(' '));
  assert.equal(answers.prompt, true);  // a fresh root: no settings, no marker
  assert.deepEqual(answers.workspace, {active_id: '', tabs: [{id: 'tab-1', query: 'q'}], version: 1});
  assert.equal(answers.refused, 'unsupported search workspace delta version 2');
  assert.equal(JSON.parse(readFileSync(statusFile, 'utf8')).state, 'running');
  assert.deepEqual(errors, []);
  await context.close();
});

test('calls without the cookie, with a foreign Host or from a foreign origin get 403', async () => {
  const context = await sessionContext(browser, launchURL);
  const page = await context.newPage();
  await page.goto(launchURL);
  const calls = await callHeaders(context, port);
  const body = JSON.stringify({method: 'GetFirstRunShortcutPrompt', args: []});
  const good = await request({headers: calls.good, body});
  assert.equal(good.status, 200);
  assert.equal(good.body, '{"result":true}');
  for (const [name, headers] of calls.refused) {
    const res = await request({headers, body});
    assert.equal(res.status, 403, name);
  }
  await context.close();
});

// The user who starts it again, without a display, is shown where the running one's page is;
// nothing else starts (the second program ends with the refusal's status).
test('a second start on the same root prints the running page\'s address', async () => {
  const second = new Program(gui, [], {env});
  try {
    const code = await orTimeout(second.exited, 2 * kStepTimeout);
    assert.notEqual(code, 'timeout', second.output());
    await orTimeout(new Promise((resolve) => (second.child.stdout.closed ? resolve() : second.child.stdout.once('close', resolve))),
                    kStepTimeout);
    assert.equal(code, 2, second.output());
    assert.match(second.lines.join('\n'), /already running on this data folder, without a window/, second.output());
    assert.ok(second.lines.some((l) => l.trim() === launchURL), second.output());
  } finally {
    second.cleanup();
  }
  assert.equal(program.exitCode, undefined, 'the first program still runs');
});

// Within its shutdown time, as the program itself judges it: a core that outlives it leaves
// "failed" in runtime-status.json and its own record in the log.
test('SIGTERM stops the program with "stopped" in runtime-status.json', async () => {
  const code = await program.stop(program.child.pid, 'SIGTERM', 120000);
  assert.equal(code, 0, program.output());
  const status = JSON.parse(readFileSync(statusFile, 'utf8'));
  assert.equal(status.state, 'stopped', JSON.stringify(status));
  assert.equal(status.pid, program.child.pid);
  const log = readFileSync(join(root, 'logs', 'marlix.log'), 'utf8');
  assert.ok(!log.includes('"msg":"core did not stop in time"'), log);
  // The secret is shown to the user once and never logged.
  const secret = new URL(launchURL).searchParams.get('key');
  assert.ok(!log.includes(secret));
});
