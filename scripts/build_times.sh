#!/usr/bin/env bash
# The slowest steps of a build folder's last build, from Ninja's log (wall seconds per step; on a
# busy machine they are longer than the processor time a step took), and their sum:
#   scripts/build_times.sh [build folder, default build/test] [how many, default 25]
# Run it after a build of your targets and look for your package's batches. A cold build is one
# with CCACHE_DISABLE=1 (steps ccache answered take a fraction of a second).
set -euo pipefail
dir=${1:-build/test}
count=${2:-25}
log="$dir/.ninja_log"
[[ -f $log ]] || { echo "no $log: build first" >&2; exit 1; }
# A step built several times has a line per build: keep its last.
steps=$(awk 'NR > 1 { took[$4] = ($2 - $1) / 1000 }
             END { for (o in took) printf "%8.1f  %s\n", took[o], o }' "$log" | sort -rn)
head -n "$count" <<<"$steps"
awk '{ sum += $1 } END { printf "%8.1f  all %d steps\n", sum, NR }' <<<"$steps"
