#!/usr/bin/env bash
# The quick checks CI runs before the tests, in seconds:
#   1. the include and link graph against the layering table of docs/ARCHITECTURE.md;
#   2. clang-format on every .cpp and .hpp file (the repository's .clang-format);
#   3. clang-tidy's naming rule (.clang-tidy) on the .cpp and .hpp files this change touches.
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

JOBS=${JOBS:-4}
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

check_tidy() {
  local base files=() units=() headers=()
  need clang-tidy || return 0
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
  # that includes it. Diagnostics are reported for the changed files only.
  local f
  for f in "${files[@]}"; do
    if [[ $f == *.cpp ]]; then
      units+=("$f")
    else
      headers+=("$f")
      if [[ -f ${f%.hpp}.cpp ]]; then
        units+=("${f%.hpp}.cpp")
      else
        local name=${f#src/} other
        name=${name#tests/}
        other=$(grep -rlF "#include \"$name\"" src tests bench --include='*.cpp' 2>/dev/null |
          sort | head -n 1 || true)
        if [[ -n $other ]]; then
          units+=("$other")
        else
          echo "check: $f is included by no .cpp file; its names are not checked" >&2
        fi
      fi
    fi
  done
  mapfile -t units < <(printf '%s\n' "${units[@]}" | sort -u)
  local build=${BUILD_DIR:-build/test}
  # Configure (seconds) so that new files have their compile commands.
  cmake --preset test -B "$build" >/dev/null
  local filter
  filter="^$(pwd)/($(printf '%s\n' "${headers[@]}" | sed 's/[.]/\\./g' | paste -sd'|' -))$"
  [[ ${#headers[@]} -eq 0 ]] && filter='^$'
  # clang-tidy 14 parses libstdc++ 12 only with these flags, and still reports compile errors on
  # std::expected of non-trivial types (it lacks constrained special members); those are not
  # ours to fix, so only the naming rule's findings count.
  local out
  out=$(printf '%s\n' "${units[@]}" | xargs -P "$JOBS" -n 1 clang-tidy -p "$build" --quiet \
    --header-filter="$filter" --extra-arg=-std=c++2b --extra-arg=-Wno-builtin-macro-redefined \
    --extra-arg=-D__cpp_concepts=202002L --extra-arg=-ferror-limit=0 2>/dev/null |
    grep -E '^/.*\[readability-identifier-naming' | sort -u || true)
  local changed
  changed=$(printf '%s\n' "${files[@]}" | sed "s|^|$(pwd)/|")
  out=$(echo "$out" | grep -F -f <(echo "$changed" | sed 's/$/:/') || true)
  if [[ -n $out ]]; then
    echo "$out" | sed "s|^$(pwd)/||; s/^/check: /" >&2
    failed=1
  else
    echo "check: names follow the style in ${#files[@]} changed files" \
      "(since $(git rev-parse --short "$base"))"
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
