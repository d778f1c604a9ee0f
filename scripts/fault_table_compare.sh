#!/usr/bin/env bash
# Old against new: builds the last landed main in a worktree beside this one, runs the fault
# tables of both builds in one run and prints the rows where this build keeps fewer good reads,
# dials more or needs more requests than main. Not for CI: run it before an issue touching
# src/sources or a protocol client lands.
#
#   scripts/fault_table_compare.sh [old build dir]
#
# With an old build dir (a built test tree of main) no worktree is made and it is not rebuilt.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
new="$here/build/test"
old=${1:-}
if [[ -z "$old" ]]; then
  base="$here/../$(basename "$here")-main"
  [[ -d "$base" ]] || git -C "$here" worktree add --detach "$base" main >/dev/null
  git -C "$base" checkout --detach -q main
  (cd "$base" && cmake --preset test -B build/test >/dev/null)
  old="$base/build/test"
fi
programs=(src/sources/sources_test src/protocols/linkstream/linkstream_test)
filters=("FaultTableTest.*" "*Fault*")
# A given old build is used as it stands (it may be another's tree).
builds=("$new"); [[ -z "${1:-}" ]] && builds+=("$old")
for build in "${builds[@]}"; do
  cmake --build "$build" -j3 --target sources_test linkstream_test >/dev/null
done
out=$(mktemp -d)
for i in "${!programs[@]}"; do
  for side in old new; do
    dir=$old; [[ $side == new ]] && dir=$new
    FAULT_TABLE=1 "$dir/${programs[$i]}" --gtest_filter="${filters[$i]}" 2>/dev/null |
      grep -E '^(one tag|many-tag|batch) ' >>"$out/$side" || true
  done
done
# Each row: "<path> <fault>: during: R requests, G good a round, D connections a minute; after:
# R', G', D'". A row is worse when it keeps fewer good reads, dials more or needs more requests.
python3 - "$out/old" "$out/new" <<'PY'
import re, sys
def rows(path):
    out = {}
    for line in open(path):
        key, _, rest = line.partition(':')
        nums = [float(x) for x in re.findall(r'[-+]?\d+\.\d+', rest)]
        if len(nums) >= 6: out[key.strip()] = nums[:6]
    return out
old, new = rows(sys.argv[1]), rows(sys.argv[2])
names = ['requests', 'good', 'dials', 'requests after', 'good after', 'dials after']
worse = []
print(f"{'row':14} {'':14} {'old':>8} {'new':>8}")
for key in sorted(set(old) & set(new)):
    o, n = old[key], new[key]
    for i, name in enumerate(names):
        bad = n[i] < o[i] - 0.05 if 'good' in name else n[i] > o[i] + 0.05
        if bad: worse.append((key, name, o[i], n[i]))
    print(f"{key:14} {'good/dials':14} {o[1]:8.2f} {n[1]:8.2f}  {o[2]:6.1f} {n[2]:6.1f}")
print()
print("rows where the new build is worse:" if worse else "no row is worse in the new build")
for key, name, o, n in worse:
    print(f"  {key:14} {name:16} old {o:8.2f} new {n:8.2f}")
PY
