#!/usr/bin/env bash
# scripts/check-thread-safety on the build itself (the annotated modules must be clean) and
# on planted translation units, each breaking one locking rule: the check must fail and
# name that file and line; a unit that keeps every rule, and a faulty one in a module that is
# not annotated, must pass.
#
#   thread_safety_check_test.sh CHECK BUILD_DIR SRC_DIR
set -euo pipefail
check=$1 build=$2 src=$3

source "$(dirname "$0")/harness.sh"

if ! out=$("$check" "$build" 2>&1); then
  fail "the annotated modules break the locking rules:"$'\n'"$out"
fi

# plant NAME MODULE BODY [MODULE BODY]...: a build folder whose compile_commands.json holds
# one unit per MODULE, src/MODULE/planted.cpp: a class with guarded counters, and BODY as its
# method Run. The command is the sanitizer build's, as g++ gets it, so the check must adapt
# it for clang.
plant() {
  local tree=$work/$1
  shift
  mkdir -p "$tree/build"
  local sep=""
  echo "[" >"$tree/build/compile_commands.json"
  while (($# >= 2)); do
    local module=$1 body=$2
    shift 2
    mkdir -p "$tree/src/$module"
    cat >"$tree/src/$module/planted.cpp" <<CPP
#include <condition_variable>

#include "base/mutex.h"

namespace {
class Counter {
 public:
  void Run();

 private:
  void bumpLocked() REQUIRES(mu_) { ++n_; }

  marlix::Mutex mu_;
  marlix::SharedMutex rw_;
  std::condition_variable cv_;
  int n_ GUARDED_BY(mu_) = 0;
  int seen_ GUARDED_BY(rw_) = 0;
};

void Counter::Run() {
$body
}
}  // namespace

int main() {
  Counter c;
  c.Run();
}
CPP
    cat >>"$tree/build/compile_commands.json" <<JSON
$sep{
  "directory": "$tree/build",
  "command": "/usr/bin/c++ -I$src -g1 -Og -Wall -Wextra --param=ggc-min-expand=10000 --param=ggc-min-heapsize=4000000 -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined -Wno-subobject-linkage -DPLANTED=\\"yes\\" -std=c++23 -o $module.o -c $tree/src/$module/planted.cpp",
  "file": "$tree/src/$module/planted.cpp",
  "output": "$module.o"
}
JSON
    sep=","
  done
  echo "]" >>"$tree/build/compile_commands.json"
  echo "$tree"
}

# The line of the planted file that holds `text`.
line_of() { grep -nF -- "$2" "$1" | head -n 1 | cut -d: -f1; }

allowed='  {
    marlix::MutexLock lock(mu_);
    bumpLocked();
    cv_.wait(lock.Native(), [this]() REQUIRES(mu_) { return n_ > 0; });
    {
      marlix::MutexUnlock unlocked(lock, mu_);
    }
    ++n_;
  }
  {
    marlix::MutexLock lock(mu_, std::defer_lock);
    if (lock.TryLock()) ++n_;
  }
  marlix::ReaderMutexLock reader(rw_);
  (void)seen_;'
tree=$(plant allowed base "$allowed")
if ! out=$("$check" "$tree/build" 2>&1); then
  fail "a unit that keeps every locking rule was refused:"$'\n'"$out"
fi

tree=$(plant other_module base '  marlix::MutexLock lock(mu_);' node '  ++n_;')
if ! out=$("$check" "$tree/build" 2>&1); then
  fail "a unit of a module that is not annotated was checked:"$'\n'"$out"
fi

# name | module | the line that breaks a rule (Run's body) | what the message must say
while IFS='|' read -r name module body want; do
  tree=$(plant "${name// /_}" "$module" "$body")
  file=$tree/src/$module/planted.cpp
  if out=$("$check" "$tree/build" 2>&1); then
    fail "$name: passed with '$body'"
  elif ! grep -qF "$file:$(line_of "$file" "$body"):" <<<"$out" || ! grep -qF "$want" <<<"$out"; then
    fail "$name: message does not name the planted line and '$want':"$'\n'"$out"
  fi
done <<'ROWS'
read without the lock|base|  int n = n_; (void)n;|reading variable 'n_' requires holding mutex 'mu_'
write without the lock|peers|  n_ = 1;|writing variable 'n_' requires holding mutex 'mu_' exclusively
write under a reader lock|net|  marlix::ReaderMutexLock r(rw_); seen_ = 1;|writing variable 'seen_' requires holding mutex 'rw_' exclusively
locked helper called unlocked|sharing|  bumpLocked();|calling function 'bumpLocked' requires holding mutex 'mu_' exclusively
wait predicate not marked|census|  marlix::MutexLock l(mu_); cv_.wait(l.Native(), [this] { return n_ > 0; });|reading variable 'n_' requires holding mutex 'mu_'
access while let go|gnutella|  marlix::MutexLock l(mu_); marlix::MutexUnlock u(l, mu_); ++n_;|requires holding mutex 'mu_'
lock never released|base|  mu_.Lock();|mutex 'mu_' is still held at the end of function
guard on a local|storage|  int local GUARDED_BY(mu_) = 0; (void)local;|'guarded_by' attribute only applies to non-static data members
ROWS

finish "thread-safety check: all cases hold"
