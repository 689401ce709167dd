#!/bin/sh
# Debian's chromium inside the lab namespace MARLIX_CHROMIUM_NETNS, for a browser test whose
# page server listens on that namespace's loopback. playwright-core starts this in place of
# chromium itself and talks to it over the descriptors it hands down, which exec keeps.
exec ip netns exec "$MARLIX_CHROMIUM_NETNS" /usr/bin/chromium "$@"
