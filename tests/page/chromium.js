// Debian's chromium as the page tests and the shell's browser test start it: no GPU, no QUIC
// and nothing fetched in the background.
'use strict';

const path = require('node:path');

const CHROMIUM_PATH = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];
// The variable through which run.js hands its one chromium to the browser test files.
const BROWSER_ENDPOINT_VARIABLE = 'MARLIX_PAGE_BROWSER';

// `chromium` is playwright-core's browser type. With `netns` the browser runs inside that lab
// namespace (root only), where it reaches the loopback of a program started there.
function launchChromium(chromium, {netns} = {}) {
  if (!netns) return chromium.launch({executablePath: CHROMIUM_PATH, args: CHROMIUM_ARGS});
  return chromium.launch({
    executablePath: path.join(__dirname, 'chromium-in-netns.sh'),
    args: CHROMIUM_ARGS,
    env: {...process.env, MARLIX_CHROMIUM_NETNS: netns},
  });
}

// Chromium started as a server that several test processes connect to (see connectChromium).
function launchChromiumServer(chromium) {
  return chromium.launchServer({executablePath: CHROMIUM_PATH, args: CHROMIUM_ARGS});
}

// The chromium run.js started for the suite, or one of this process's own when the test file
// runs alone. Closing the answer closes only what this process opened in a shared one.
function connectChromium(chromium) {
  const endpoint = process.env[BROWSER_ENDPOINT_VARIABLE];
  if (!endpoint) return launchChromium(chromium);
  return chromium.connect(endpoint, {timeout: 60000});
}

module.exports = {
  BROWSER_ENDPOINT_VARIABLE, CHROMIUM_PATH, connectChromium, launchChromium, launchChromiumServer,
};
