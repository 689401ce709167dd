#!/usr/bin/env bash
# scripts/check-includes on the tree itself (it must hold, with its own list of the desktop's
# exceptions) and on planted trees, each with one include that breaks a rule: the check must
# fail and name that file and line, and a tree of allowed includes must pass.
#
#   include_check_test.sh CHECK SRC_DIR
set -euo pipefail
check=$1 src=$2

source "$(dirname "$0")/harness.sh"

if ! out=$("$check" "$src" 2>&1); then
  fail "the tree breaks the include rules:"$'\n'"$out"
fi

# plant NAME FILE INCLUDE: a tree of a few modules, with INCLUDE added to FILE. The desktop
# (app/) includes the core, a records header, a component header its exception allows, and
# its test any component header.
plant() {
  local tree=$work/$1
  mkdir -p "$tree"/{base,net,peers/detail,search,ultrapeer,core,app/main}
  printf '#include "base/result.h"\n' >"$tree/net/socket.cpp"
  printf '#include "net/socket.h"\n#include "peers/detail/table.h"\n' >"$tree/peers/manager.cpp"
  printf '#include "search/service.h"\n#include "peers/manager.h"\n' >"$tree/core/app.cpp"
  printf '#include "core/app.h"\n#include <vector>\n#include "local.h"\n' >"$tree/app/desktop.cpp"
  printf '#include "ultrapeer/snapshot.h"\n#include "net/socket.h"\n' >>"$tree/app/desktop.cpp"
  printf '#include "search/service.h"\n' >"$tree/app/main/program.cpp"
  printf '#include "peers/manager.h"\n#include "search/service.h"\n' >"$tree/app/desktop_test.cpp"
  printf '#include "peers/manager.h"\n' >"$tree/app/scripted_testing.h"
  printf '#include "base/result.h"\n' >"$tree/search/service.h"
  [[ -z $2 ]] || printf '\n%s\n' "$3" >>"$tree/$2"
  echo "$tree"
}
# The planted trees' one exception.
export DESKTOP_EXCEPTIONS="# the program's own
app/main/program.cpp search/service.h"

tree=$(plant allowed "" "")
"$check" "$tree" >/dev/null || fail "a tree of allowed includes was refused"

# name | file | include | what the message must name
while IFS='|' read -r name file include want; do
  tree=$(plant "$name" "$file" "$include")
  if out=$("$check" "$tree" 2>&1); then
    fail "$name: passed with $include in $file"
  elif ! grep -qF "$tree/$file:$(wc -l <"$tree/$file"): $want" <<<"$out"; then
    fail "$name: message does not name the planted line of $file and '$want':"$'\n'"$out"
  fi
done <<'ROWS'
component to component|search/service.h|#include "peers/manager.h"|component search includes another component's header "peers/manager.h"
shared to component|net/socket.cpp|  #  include "search/service.h"|shared service net includes component header "search/service.h"
detail from a component|search/service.h|#include "peers/detail/table.h"|includes another module's detail header "peers/detail/table.h"
detail from the core|core/app.cpp|#include "peers/detail/table.h"|includes another module's detail header "peers/detail/table.h"
desktop to a component|app/desktop.cpp|#include "peers/manager.h"|the desktop includes "peers/manager.h", which is neither the core's nor a records header
desktop header to a component|app/desktop.h|#include "search/service.h"|the desktop includes "search/service.h", which is neither the core's nor a records header
excepted header in another file|app/main/other.cpp|#include "search/service.h"|the desktop includes "search/service.h", which is neither the core's nor a records header
detail from a desktop test|app/desktop_test.cpp|#include "peers/detail/table.h"|includes another module's detail header "peers/detail/table.h"
ROWS

# An exception its file no longer needs fails the check, so the list only shrinks.
tree=$(plant stale "" "")
if out=$(DESKTOP_EXCEPTIONS="$DESKTOP_EXCEPTIONS
app/desktop.cpp peers/manager.h" "$check" "$tree" 2>&1); then
  fail "stale exception: passed with an exception no file uses"
elif ! grep -qF 'exception "app/desktop.cpp peers/manager.h" is no longer needed' <<<"$out"; then
  fail "stale exception: message does not name the entry:"$'\n'"$out"
fi

finish "include check: all cases hold"
