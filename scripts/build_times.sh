#!/usr/bin/env bash
# The slowest steps of a build and their sum:
#   scripts/build_times.sh [build folder, default build/test] [how many, default 25]
#     from Ninja's log of the folder's last build: wall seconds per step (on a busy machine they
#     are longer than the processor time a step took);
#   scripts/build_times.sh STEP_LOG [how many]
#     from the log scripts/cold_build_time.sh writes (user+sys processor seconds per step, the
#     figure that holds on a shared machine), with the sums of compiling and linking;
#   scripts/build_times.sh OLD_STEP_LOG NEW_STEP_LOG [how many]
#     both cold builds' totals, and the targets whose processor time changed most.
# Run it after a build of your targets and look for your package's batches. A cold build is one
# with CCACHE_DISABLE=1 (steps ccache answered take a fraction of a second).
set -euo pipefail
export LC_ALL=C  # join and sort agree on the order
arg=${1:-build/test}

# "seconds target" a line for a step log: a unity batch or object counts to its target, a link to
# its program or library.
by_target() {
  awk '{ t = $1 + $2; o = $3
         if (match(o, /CMakeFiles\/[^\/]+\.dir/)) o = substr(o, RSTART + 11, RLENGTH - 15)
         else sub(/.*\//, "", o)
         by[o] += t }
       END { for (o in by) printf "%.1f %s\n", by[o], o }' "$1"
}
totals() {
  awk '{ t = $1 + $2; all += t; if ($3 ~ /\.(o|gch)$/) c += t; else l += t; n++ }
       END { printf "%8.0f s processor time: compile %.0f s, link %.0f s, %d steps (%s)\n",
                    all, c, l, n, FILENAME }' "$1"
}

if [[ -f $arg && -f ${2:-} ]]; then
  old=$arg new=$2 count=${3:-25}
  totals "$old"
  totals "$new"
  echo "targets that changed most (old, new, change; processor seconds):"
  join -j 2 -a 1 -a 2 -e 0 -o 0,1.1,2.1 <(by_target "$old" | sort -k2) <(by_target "$new" | sort -k2) |
    awk '{ d = $3 - $2; printf "%8.1f %8.1f %+8.1f  %s\n", $2, $3, d, $1 }' |
    sort -k3 -g | awk -v n="$count" '{ line[NR] = $0 } END {
      for (i = 1; i <= NR && i <= n; i++) print line[i]
      if (NR > n) print "   ..."
      for (i = (NR - n > n ? NR - n + 1 : n + 1); i <= NR; i++) print line[i] }'
  exit 0
fi
if [[ -f $arg ]]; then
  count=${2:-25}
  sort -k1 -gr <(awk '{ printf "%8.1f  %s\n", $1 + $2, $3 }' "$arg") | head -n "$count"
  totals "$arg"
  exit 0
fi

dir=$arg
count=${2:-25}
log="$dir/.ninja_log"
[[ -f $log ]] || { echo "no $log: build first" >&2; exit 1; }
# A step built several times has a line per build: keep its last.
steps=$(awk 'NR > 1 { took[$4] = ($2 - $1) / 1000 }
             END { for (o in took) printf "%8.1f  %s\n", took[o], o }' "$log" | sort -rn)
head -n "$count" <<<"$steps"
awk '{ sum += $1 } END { printf "%8.1f  all %d steps\n", sum, NR }' <<<"$steps"
