#!/usr/bin/env bash
# scripts/long-functions on the tree itself (it must hold) and on planted trees of one file each:
# a function over the limit without its reason must fail and be named with its file and line;
# one with the reason right above it, or allowlisted, must pass; an allowlist entry that names
# no long function must fail. Braces in strings and comments, constructors' braced initialisers
# and inline members must not throw the count off.
#
#   long_functions_test.sh CHECK SRC_DIR
set -euo pipefail
check=$1 src=$2

source "$(dirname "$0")/harness.sh"

if ! out=$("$check" "$src" 2>&1); then
  fail "the tree has long functions without a reason:"$'\n'"$out"
fi

# body N: N statement lines, each with a brace the scan must not count.
body() {
  local k
  for ((k = 0; k < $1; k++)); do
    case $((k % 3)) in
      0) printf '  s += "}";  // {\n' ;;
      1) printf "  c = '{'; /* } */\n" ;;
      2) printf '  s += R"x({)x";\n' ;;
    esac
  done
}

# Each case writes $tree/m/f.cpp. The function `Long` spans head to closing brace.
case_file() {
  local name=$1 tree=$work/$1
  mkdir -p "$tree/m"
  local f=$tree/m/f.cpp
  case $name in
    plain-101)
      { printf '#include <string>\n\nvoid Long() {\n'; body 99; printf '}\n'; } >"$f" ;;
    plain-100)
      { printf '#include <string>\n\nvoid Long() {\n'; body 98; printf '}\n'; } >"$f" ;;
    reason)
      { printf '// Builds the table.\n// Long because: one row per setting, read top to bottom.\nvoid Long() {\n'
        body 120; printf '}\n'; } >"$f" ;;
    reason-apart)
      { printf '// Long because: one row per setting.\n\nvoid Long() {\n'; body 120; printf '}\n'; } >"$f" ;;
    after-init)
      { printf 'struct A {\n  A() : a_{1}, b_(2), c_{} {}\n  explicit A(int x) : b_(x) {}\n};\n'
        printf 'A::A(int x) : a_{x}, b_{x} {\n  a_ = 1;\n}\n'
        printf 'namespace n {\nstd::string Long(int x) noexcept {\n'; body 110; printf '}\n}  // namespace n\n'; } >"$f" ;;
    inline-member)
      { printf 'class C {\n public:\n  explicit C(int x) : c_(x) {}\n  void Long() {\n'; body 110
        printf '  }\n  int c_;\n};\n'; } >"$f" ;;
    allowlisted)
      { printf 'void Long() {\n'; body 110; printf '}\n'; } >"$f" ;;
    stale-allow)
      { printf 'void Long() {\n'; body 10; printf '}\n'; } >"$f" ;;
  esac
  echo "$tree"
}

printf 'm/f.cpp | Long  # split pending\n' >"$work/allow"
: >"$work/none"

# case | allowlist | expect pass/fail | line the failure must name (file:line: name)
while IFS='|' read -r name allow want line; do
  tree=$(case_file "$name")
  if out=$("$check" --allowlist "$work/$allow" "$tree" 2>&1); then got=pass; else got=fail; fi
  if [[ $got != "$want" ]]; then
    fail "$name: expected $want, got $got:"$'\n'"$out"
  elif [[ -n $line ]] && ! grep -qF "$tree/m/f.cpp:$line" <<<"$out"; then
    fail "$name: output does not name $tree/m/f.cpp:$line:"$'\n'"$out"
  fi
done <<'ROWS'
plain-101|none|fail|3: Long 101 lines
plain-100|none|pass|
reason|none|pass|
reason-apart|none|fail|3: Long 122 lines
after-init|none|fail|9: Long 112 lines
inline-member|none|fail|4: Long 112 lines
allowlisted|allow|pass|1: Long 112 lines (split pending)
stale-allow|allow|fail|
allowlisted|none|fail|1: Long 112 lines
ROWS

finish "long-functions check: all cases hold"
