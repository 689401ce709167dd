// The window shell in its own window (WebKitGTK under Xvfb): the page loads through the launch
// address, binds the operations, and the clipboard calls reach GTK from the server's worker
// threads and back; SIGTERM closes the window and runs the shutdown hook. A failed load and an
// ended web process bring the page back.
import {execFileSync} from 'node:child_process';
import assert from 'node:assert/strict';
import {after, test} from 'node:test';
import {Program, echoShellPath, skip} from './support.mjs';

function onPath(name) {
  try {
    execFileSync('sh', ['-c', `command -v ${name}`], {stdio: 'ignore'});
    return true;
  } catch {
    return false;
  }
}
if (!onPath('xvfb-run') || !onPath('Xvfb')) skip('xvfb-run is missing (scripts/install-deps installs xvfb)');
const echoShell = echoShellPath();

const programs = [];
after(() => {
  for (const program of programs) {
    // xvfb-run does not pass a kill on: end the shell itself when a test left it running.
    if (program.shellPid && program.exitCode === undefined) {
      try {
        process.kill(program.shellPid, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    program.cleanup();
  }
});

// The echo shell in its own window on a fresh Xvfb display (never the caller's display).
function startInWindow(...args) {
  const env = {...process.env};
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const program = new Program('xvfb-run', ['-a', '-s', '-screen 0 1600x1000x24', echoShell, '--data', '$DATA', ...args], {env});
  programs.push(program);
  return program;
}

// The shell's own process id, which it prints first.
async function shellPid(program) {
  program.shellPid = Number((await program.waitFor(/^pid \d+$/)).split(' ')[1]);
  return program.shellPid;
}

test('the window shows the page, serves native calls and closes on SIGTERM', async () => {
  const program = startInWindow();
  const pid = await shellPid(program);
  await program.waitFor(/^startup$/);
  await program.waitFor(/^call Echo \["page loaded"\]$/, 90000);
  await program.waitFor(/^call Echo \["clipboard: marlix clip"\]$/, 90000);
  assert.match(program.stderr, /"msg":"window opened"/);
  assert.doesNotMatch(program.output(), /Open this address/);

  // The shell, not xvfb-run, gets the signal; xvfb-run then ends with its status.
  const code = await program.stop(pid);
  assert.equal(code, 0, program.output());
  assert.ok(program.has('shutdown'), program.output());
  assert.match(program.stderr, /"msg":"stop signal received","signal":15/);
});

test('the window loads its page again when the first loads fail', async () => {
  // The server cuts off its first two answers, as a connection dropped on a loaded machine.
  const program = startInWindow('--cut-first-answers', '2');
  const pid = await shellPid(program);
  await program.waitFor(/^call Echo \["page loaded"\]$/, 90000);
  const failures = program.stderr.split('\n').filter((l) => l.includes('"msg":"page load failed"'));
  assert.equal(failures.length, 2, program.output());
  assert.match(failures[0], /"ours":true/);
  assert.match(failures[0], /"retry":1/);
  assert.match(failures[1], /"retry":2/);
  assert.equal(await program.stop(pid), 0, program.output());
});

test('the window loads its page again when its web process ends', async () => {
  const program = startInWindow();
  const pid = await shellPid(program);
  await program.waitFor(/^call Echo \["clipboard: marlix clip"\]$/, 90000);
  const seen = program.lines.length;
  // WebKit may keep a spare web process beside the page's: end them all.
  const web = execFileSync('pgrep', ['-P', String(pid), 'WebKitWebProc'], {encoding: 'utf8'}).trim().split('\n');
  for (const id of web) process.kill(Number(id), 'SIGKILL');
  await program.waitFor(/^call Echo \["page loaded"\]$/, 90000, seen);
  assert.match(program.stderr, /"msg":"web view process ended, loading the page again".*"retry":1/);
  assert.equal(await program.stop(pid), 0, program.output());
});
