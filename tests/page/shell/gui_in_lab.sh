#!/usr/bin/env bash
# Runs one command inside a lab namespace of its own: loopback only, no other interface and
# no route, so the program under test can reach nothing beyond this namespace. The
# namespace is named after this run and deleted on every exit path. Needs root; without it
# the test is skipped (exit 77) with the reason.
#
#   gui_in_lab.sh <command> [args...]
set -euo pipefail

if [ "$(id -u)" -ne 0 ]; then
  echo "skipped: network namespaces can only be made by root"
  exit 77
fi
if ! command -v ip >/dev/null; then
  echo "skipped: the ip command (iproute2) is missing; scripts/install-deps installs it"
  exit 77
fi

ns="marlix-lab-$$-gui"
cleanup() {
  local pid
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
MARLIX_LAB_NAMESPACE="$ns" ip netns exec "$ns" "$@"
