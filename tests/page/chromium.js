// Debian's chromium as the page tests and the shell's browser test start it: no GPU, no QUIC
// and nothing fetched in the background.
'use strict';

const CHROMIUM_PATH = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

// `chromium` is playwright-core's browser type.
function launchChromium(chromium) {
  return chromium.launch({executablePath: CHROMIUM_PATH, args: CHROMIUM_ARGS});
}

module.exports = {CHROMIUM_PATH, launchChromium};
