// marlix-gui in its own window as a user meets it, on a fresh Xvfb display with a window
// manager: the window is titled "Marlix", the page in it shows the search view (judged from
// a screenshot of the display, kept in the build folder), a click on Downloads shows that
// view instead, and the window manager's close ends the program with status 0 and "stopped"
// in runtime-status.json. A second marlix-gui on the same data root brings the minimised window
// back and ends with 0. The program joins the network, so this runs only inside a lab
// namespace without a route out (gui_in_lab.sh makes it); the file starts itself again under
// xvfb-run.
import {execFileSync, spawnSync} from 'node:child_process';
import {mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import {join} from 'node:path';
import {fileURLToPath} from 'node:url';
import assert from 'node:assert/strict';
import {after, test} from 'node:test';
import {readPNG, readSidebar} from './screenshot.mjs';
import {Program, kStepTimeout, orTimeout, skip} from './support.mjs';

if (!process.env.MARLIX_LAB_NAMESPACE) skip('not inside a lab namespace (run through gui_in_lab.sh)');
const gui = process.env.MARLIX_GUI;
const shots = process.env.MARLIX_SCREENSHOTS;
if (!gui || !shots) skip('MARLIX_GUI or MARLIX_SCREENSHOTS is not set (run this test through ctest)');

function onPath(name) {
  return spawnSync('sh', ['-c', `command -v ${name}`], {stdio: 'ignore'}).status === 0;
}
if (!onPath('xvfb-run') || !onPath('Xvfb')) skip('Xvfb is missing (scripts/install-deps installs xvfb)');
for (const tool of ['openbox', 'wmctrl', 'xdotool', 'xprop', 'xwininfo', 'import']) {
  if (!onPath(tool)) skip(`${tool} is missing (scripts/install-deps installs it)`);
}

// What Xvfb printed (xvfb-run discards it otherwise), for a display the window manager could
// not open.
const xvfbLog = join(shots, 'xvfb.log');

// The display is this run's own: never the caller's, even when one is set.
if (process.env.MARLIX_WINDOW_TEST_DISPLAY !== '1') {
  const env = {...process.env, MARLIX_WINDOW_TEST_DISPLAY: '1'};
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  mkdirSync(shots, {recursive: true});
  rmSync(xvfbLog, {force: true});
  const run = spawnSync('xvfb-run', ['-a', '-e', xvfbLog, '-s', '-screen 0 1600x1000x24', process.execPath,
                                     fileURLToPath(import.meta.url)],
                        {stdio: 'inherit', env});
  process.exit(run.status ?? 1);
}

// The page loads slowly under the sanitizers on a busy machine.
const kWindowTimeout = 60000;
const kViewTimeout = 240000;

// An X client's output; one that hangs on the display fails the test instead of stalling it.
const x = (tool, ...args) => execFileSync(tool, args, {encoding: 'utf8', timeout: 60000});
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const root = mkdtempSync(join(tmpdir(), 'marlix-gui-window-'));
// The first-run shortcut offer is answered already: its dialog would cover the page.
mkdirSync(join(root, 'data'));
writeFileSync(join(root, 'data', 'first-run-shortcuts.done'), 'completed\n');
mkdirSync(shots, {recursive: true});

const programs = [];
after(() => {
  for (const program of programs.reverse()) program.cleanup();
  rmSync(root, {recursive: true, force: true});
});

async function until(what, ms, probe) {
  const deadline = Date.now() + ms;
  for (;;) {
    const found = await probe();
    if (found) return found;
    if (Date.now() > deadline) throw new Error(`${what} within ${ms} ms`);
    await sleep(500);
  }
}

// The managed window of process `pid`: its id and title, as the window manager lists them.
function windowOf(pid) {
  for (const line of x('wmctrl', '-lp').split('\n')) {
    const [id, , owner, , ...title] = line.trim().split(/\s+/);
    if (Number(owner) === pid) return {id, title: title.join(' ')};
  }
  return null;
}

// The inside of the window (without the manager's frame) on the screen.
function insideOf(id) {
  const info = x('xwininfo', '-id', id);
  const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info)[1]);
  return {x: field('Absolute upper-left X'), y: field('Absolute upper-left Y'), width: field('Width'), height: field('Height')};
}

// A screenshot of the whole display into `name` in the build folder, and the page's sidebar
// read from the window's inside.
function screenshot(name, id) {
  const path = join(shots, name);
  x('import', '-window', 'root', `PNG24:${path}`);
  return {path, sidebar: readSidebar(readPNG(path), insideOf(id))};
}

async function viewShown(name, id, entry) {
  let last;
  try {
    return await until(`the ${name} view was not shown`, kViewTimeout, () => {
      last = screenshot(`gui-window-${name}.png`, id);
      return last.sidebar.drawn && last.sidebar.active === entry ? last : null;
    });
  } catch (err) {
    throw new Error(`${err.message}; last screenshot ${last?.path}: ${JSON.stringify(last?.sidebar)}`);
  }
}

// The programs' environment on data root `dataRoot`.
function envFor(dataRoot) {
  const env = {...process.env, MARLIX_ROOT: dataRoot};
  delete env.MARLIX_WINDOW_TEST_DISPLAY;
  return env;
}

// The window manager, started once for the file's tests.
let wmStarted;
function windowManager() {
  wmStarted ??= (async () => {
    const wm = new Program('openbox', ['--sm-disable'], {env: envFor(root)});
    programs.push(wm);
    // A window manager that ended will not start later: say so with what it and the last
    // look printed, rather than wait out the guard.
    let look;
    try {
      await until('the window manager did not start', kWindowTimeout, () => {
        if (wm.exitCode !== undefined || wm.exitSignal) {
          throw new Error(`openbox ended (${wm.exitCode ?? wm.exitSignal})`);
        }
        look = spawnSync('wmctrl', ['-m'], {timeout: 10000, encoding: 'utf8'});
        return look.status === 0;
      });
    } catch (err) {
      let xvfb;
      try {
        xvfb = readFileSync(xvfbLog, 'utf8');
      } catch (readErr) {
        xvfb = `(${readErr.message})`;
      }
      throw new Error(`${err.message}; DISPLAY ${process.env.DISPLAY}; wmctrl -m: ${look?.status ?? look?.signal} ` +
                      `${look?.stderr ?? ''}; openbox printed:\n${wm.output()}\nXvfb printed:\n${xvfb}`);
    }
  })();
  return wmStarted;
}

// marlix-gui on `dataRoot`, once its window is managed.
async function startInWindow(dataRoot) {
  await windowManager();
  const program = new Program(gui, [], {env: envFor(dataRoot)});
  programs.push(program);
  const window = await until('no window of marlix-gui', kWindowTimeout, () => {
    if (program.exitCode !== undefined) throw new Error(`marlix-gui ended:\n${program.output()}`);
    return windowOf(program.child.pid);
  });
  return {program, window};
}

// The window manager's close (a WM_DELETE_WINDOW request, not a signal) ends the program with 0.
async function closeWindow(program, window) {
  x('wmctrl', '-i', '-c', window.id);
  const code = await orTimeout(program.exited, 2 * kStepTimeout);
  assert.notEqual(code, 'timeout', `marlix-gui did not end within ${2 * kStepTimeout} ms of the close:\n${program.output()}`);
  assert.equal(code, 0, program.output());
  assert.equal(program.exitSignal, null);
}

test('the window is titled Marlix, shows the search view and closes with "stopped"', async () => {
  const {program, window} = await startInWindow(root);
  const pid = program.child.pid;
  assert.equal(window.title, 'Marlix');
  const props = x('xprop', '-id', window.id, '_NET_WM_NAME', 'WM_NAME', '_NET_WM_PID');
  assert.match(props, /^_NET_WM_NAME\(UTF8_STRING\) = "Marlix"$/m);
  assert.match(props, /^WM_NAME\(\w+\) = "Marlix"$/m);
  assert.match(props, new RegExp(`^_NET_WM_PID\\(CARDINAL\\) = ${pid}$`, 'm'));
  // Its smallest size fits an 800x600 screen with the manager's frame and a panel.
  const hints = /program specified minimum size: (\d+) by (\d+)/.exec(x('xprop', '-id', window.id, 'WM_NORMAL_HINTS'));
  assert.ok(hints, 'the window states no minimum size');
  assert.ok(Number(hints[1]) <= 760 && Number(hints[2]) <= 520, hints[0]);
  assert.ok(!program.lines.some((l) => l.includes('Open this address')), program.output());

  // The search view is the page's first: its entry, the first below the brand, is the active one.
  const search = await viewShown('search', window.id, 0);
  assert.ok(search.sidebar.entries.length >= 7, JSON.stringify(search.sidebar));

  // A click on the second entry shows the Downloads view, and the screenshot tells it apart.
  const inside = insideOf(window.id);
  const downloads = search.sidebar.entries[1];
  x('xdotool', 'mousemove', String(inside.x + 110), String(inside.y + Math.round((downloads.top + downloads.bottom) / 2)), 'click', '1');
  await viewShown('downloads', window.id, 1);

  await closeWindow(program, window);
  assert.ok(program.lines.some((l) => l.includes('"msg":"window closed"')), program.output());
  const status = JSON.parse(readFileSync(join(root, 'data', 'runtime-status.json'), 'utf8'));
  assert.equal(status.state, 'stopped', JSON.stringify(status));
  assert.equal(status.pid, pid);
});

// The window's state as the window manager keeps it (_NET_WM_STATE).
const windowState = (id) => x('xprop', '-id', id, '_NET_WM_STATE');

test('a second start on the same root brings the window forward and ends with 0', async () => {
  const secondRoot = mkdtempSync(join(tmpdir(), 'marlix-gui-second-'));
  mkdirSync(join(secondRoot, 'data'));
  writeFileSync(join(secondRoot, 'data', 'first-run-shortcuts.done'), 'completed\n');
  try {
    const {program, window} = await startInWindow(secondRoot);
    // Out of sight first: the raise must bring it back.
    x('xdotool', 'windowminimize', window.id);
    await until('the window was not minimised', kWindowTimeout, () => windowState(window.id).includes('_NET_WM_STATE_HIDDEN'));

    const second = new Program(gui, [], {env: envFor(secondRoot)});
    programs.push(second);
    const code = await orTimeout(second.exited, 2 * kStepTimeout);
    assert.notEqual(code, 'timeout', `the second start did not end:\n${second.output()}`);
    await orTimeout(new Promise((resolve) => (second.child.stdout.closed ? resolve() : second.child.stdout.once('close', resolve))),
                    kStepTimeout);
    assert.equal(code, 0, second.output());
    assert.match(second.lines.join('\n'), /already running on this data folder; its window was brought forward/, second.output());
    // No second window: the first program's is the only one.
    assert.equal(windowOf(second.child.pid), null);

    // The first program did it (its own record) and the window manager shows the window again.
    await program.waitFor(/"msg":"window raised for a second start"/, kWindowTimeout);
    await until('the window is still minimised', kWindowTimeout, () => !windowState(window.id).includes('_NET_WM_STATE_HIDDEN'));
    assert.equal(program.exitCode, undefined, 'the first program still runs');

    await closeWindow(program, window);
  } finally {
    rmSync(secondRoot, {recursive: true, force: true});
  }
});
