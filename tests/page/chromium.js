// Debian's chromium as the page tests and the shell's browser test start it: no GPU, no QUIC
// and nothing fetched in the background.
'use strict';

const path = require('node:path');

const CHROMIUM_PATH = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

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

module.exports = {CHROMIUM_PATH, launchChromium};
