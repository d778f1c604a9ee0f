#!/usr/bin/env bash
# The quick checks CI runs before the tests, in seconds:
#   1. the include and link graph against the layering table of docs/ARCHITECTURE.md;
#   2. clang-format on every .cpp and .hpp file (the repository's .clang-format);
#   3. clang-tidy's naming rule (.clang-tidy) on the unity batches of the test build that hold the
#      .cpp and .hpp files this change touches, reporting every file of those batches and every
#      header they include; TIDY_SCOPE=all checks every batch, the whole tree (minutes; run it
#      after a change to .clang-tidy).
#
# "This change" is what differs from the merge base with main, working-tree edits included; on
# main itself (where that base is HEAD) it is the last commit against its first parent, so after a
# merge the merged branch's files are checked. TIDY_BASE=<commit> picks another base.
#
#   scripts/check.sh          all three
#   scripts/check.sh format   one of: layers, format, tidy
#
# To format every file of the tree:
#   git ls-files '*.cpp' '*.hpp' | xargs clang-format -i
set -euo pipefail
cd "$(dirname "$0")/.."

# .ci/run calls this before scripts/test.sh: install the tools first (quick when they are there).
scripts/setup.sh

JOBS=${JOBS:-$(nproc)}
only=${1:-all}
failed=0

# A check whose tool is missing fails; it never reports a clean tree it has not looked at.
need() {
  if ! command -v "$1" >/dev/null 2>&1; then
    echo "check: $1 is not installed (scripts/setup.sh installs it)" >&2
    failed=1
    return 1
  fi
}

check_layers() {
  need python3 || return 0
  python3 scripts/check_layers.py || failed=1
}

check_format() {
  local out
  need clang-format || return 0
  if ! out=$(git ls-files --cached --others --exclude-standard '*.cpp' '*.hpp' |
    while read -r f; do [[ -f $f ]] && echo "$f"; done |
    xargs -r -P "$JOBS" -n 16 clang-format --dry-run -Werror 2>&1); then
    if grep -q 'clang-format-violations' <<<"$out"; then
      grep 'clang-format-violations' <<<"$out" | cut -d: -f1 | sort -u |
        sed 's/^/check: not formatted (clang-format -i): /' >&2
    else
      echo "$out" >&2
    fi
    failed=1
  else
    echo "check: every .cpp and .hpp file is formatted"
  fi
}

tidy_base() {
  if [[ -n ${TIDY_BASE:-} ]]; then
    echo "$TIDY_BASE"
    return
  fi
  local base
  base=$(git merge-base HEAD main 2>/dev/null || true)
  if [[ -z $base || $base == "$(git rev-parse HEAD)" ]]; then
    base=$(git rev-parse HEAD~1 2>/dev/null || git rev-parse HEAD)
  fi
  echo "$base"
}

# The translation units of the test build, one line each: the unity batches (several .cpp files
# each) and the files kept out of them, from compile_commands.json. With file names as arguments,
# only the units that include one of them.
tidy_units() {
  python3 - "$@" <<'PY'
import json, os, re, sys
build, wanted = sys.argv[1], set(sys.argv[2:])
for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
    unit = entry["file"]
    if not wanted:
        print(unit)
        continue
    files = {unit}
    if "/Unity/unity_" in unit:
        files = set(re.findall(r'#include "(.+)"', open(unit).read()))
    if files & wanted:
        print(unit)
PY
}

check_tidy() {
  local base files=() units=() headers=() scope=${TIDY_SCOPE:-changed}
  need clang-tidy || return 0
  need python3 || return 0
  local build=${BUILD_DIR:-build/test}
  # Configure (seconds) so that new files have their compile commands.
  cmake --preset test -B "$build" >/dev/null
  local filter="^$(pwd)/(src|tests|bench)/"
  if [[ $scope == changed ]]; then
    base=$(tidy_base)
    mapfile -t files < <({
      git diff --name-only --diff-filter=ACMR "$base" -- '*.cpp' '*.hpp'
      git ls-files --others --exclude-standard '*.cpp' '*.hpp'
    } | grep -E '^(src|tests|bench)/' | sort -u)
    if [[ ${#files[@]} -eq 0 ]]; then
      echo "check: no changed .cpp or .hpp files since $(git rev-parse --short "$base")"
      return
    fi
    # A header is checked through a unit that includes it: its own .cpp, else the first .cpp
    # that includes it. Every file of those units is reported (the whole tree follows the rule),
    # the headers they include too.
    local f sources=()
    for f in "${files[@]}"; do
      if [[ $f == *.cpp ]]; then
        sources+=("$(pwd)/$f")
      else
        headers+=("$f")
        if [[ -f ${f%.hpp}.cpp ]]; then
          sources+=("$(pwd)/${f%.hpp}.cpp")
        else
          local name=${f#src/} other
          name=${name#tests/}
          other=$(grep -rlF "#include \"$name\"" src tests bench --include='*.cpp' 2>/dev/null |
            sort | head -n 1 || true)
          if [[ -n $other ]]; then
            sources+=("$(pwd)/$other")
          else
            echo "check: $f is included by no .cpp file; its names are not checked" >&2
          fi
        fi
      fi
    done
    mapfile -t units < <(tidy_units "$build" "${sources[@]}" | sort -u)
  else
    mapfile -t units < <(tidy_units "$build")
  fi
  if [[ ${#units[@]} -eq 0 ]]; then
    echo "check: no translation unit to check" >&2
    failed=1
    return
  fi
  # clang-tidy 14 parses libstdc++ 12 only with these flags, and still reports compile errors on
  # std::expected of non-trivial types (it lacks constrained special members); those are not
  # ours to fix, so only the naming rule's findings count. A unit is a unity batch: the .cpp files
  # it includes are reported through the header filter, like the headers.
  local out
  out=$(printf '%s\n' "${units[@]}" | xargs -P "$JOBS" -n 1 clang-tidy -p "$build" --quiet \
    --header-filter="$filter" --extra-arg=-std=c++2b --extra-arg=-Wno-builtin-macro-redefined \
    --extra-arg=-D__cpp_concepts=202002L --extra-arg=-ferror-limit=0 2>/dev/null |
    grep -E '^/.*\[readability-identifier-naming' | sort -u || true)
  if [[ -n $out ]]; then
    echo "$out" | sed "s|^$(pwd)/||; s/^/check: /" >&2
    failed=1
  elif [[ $scope == changed ]]; then
    echo "check: names follow the style in the ${#units[@]} unity batches of ${#files[@]}" \
      "changed files (since $(git rev-parse --short "$base"))"
  else
    echo "check: names follow the style in every file (${#units[@]} translation units)"
  fi
}

case $only in
  all) check_layers; check_format; check_tidy ;;
  layers) check_layers ;;
  format) check_format ;;
  tidy) check_tidy ;;
  *) echo "usage: scripts/check.sh [layers|format|tidy]" >&2; exit 2 ;;
esac
exit "$failed"
