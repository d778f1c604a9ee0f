#!/usr/bin/env bash
# The processor time of a cold test build of a commit: compile and link steps with the compiler
# cache off, each step's user+sys time recorded by a wrapper around g++ and gcc, so the figure
# holds on a machine that other builds load (wall seconds do not).
#   scripts/cold_build_time.sh [options] [commit, default HEAD]
#     --cores LIST   taskset's list of cores (default 0,1: as CI's two cores)
#     --jobs N       build jobs (default 2)
#     --preset P     configure preset (default test)
#     --dir D        where the checkout and build folder go (default /tmp/cold-build-<commit>)
#     --targets "T…" build only these targets and what they need (default: everything)
#     --keep         keep the checkout and build folder (default: keep only the step log)
# Prints the wall time, the heaviest steps and the total; the per-step log stays in
# D/step_times.log ("user sys output" a line), for scripts/build_times.sh (which also compares
# two such logs by target).
#
# A step's processor time rises with the machine's load (the cores' shared caches), so two builds
# are compared only when they ran at the same time: start both, each on cores of its own, e.g.
#   scripts/cold_build_time.sh --cores 4,5 --dir /tmp/old OLD &
#   scripts/cold_build_time.sh --cores 6,7 --dir /tmp/new NEW
set -euo pipefail
cd "$(dirname "$0")/.."
cores=0,1 jobs=2 preset=test dir="" keep=0 targets=()
while (( $# )); do
  case $1 in
    --cores) cores=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --preset) preset=$2; shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --targets) read -ra targets <<<"$2"; shift 2 ;;
    --keep) keep=1; shift ;;
    -*) echo "cold_build_time.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
commit=$(git rev-parse --short=10 "${1:-HEAD}^{commit}")
dir=${dir:-/tmp/cold-build-$commit}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
src=$dir/src build=$dir/build log=$dir/step_times.log

# The wrappers: each compile or link runs under /usr/bin/time, which logs the processor time of
# the driver and everything it ran (the compiler proper, the assembler, the linker). mold links
# in a child it does not wait for unless told --no-fork, which would leave a link's time out.
mkdir -p "$dir/bin"
for tool in g++ gcc; do
  cat >"$dir/bin/$tool" <<WRAP
#!/usr/bin/env bash
out=; prev=; extra=()
for a in "\$@"; do
  [[ \$prev == -o ]] && out=\$a
  [[ \$a == -fuse-ld=mold ]] && extra=(-Wl,--no-fork)
  prev=\$a
done
[[ -n \${TV_STEP_TIMES_LOG:-} && -n \$out ]] || exec /usr/bin/$tool "\$@"
exec /usr/bin/time -q -a -o "\$TV_STEP_TIMES_LOG" -f "%U %S \$out" /usr/bin/$tool "\$@" "\${extra[@]}"
WRAP
  chmod +x "$dir/bin/$tool"
done

if [[ ! -d $src ]]; then
  git worktree add --detach "$src" "$commit" >/dev/null
fi
rm -rf "$build"
export CCACHE_DISABLE=1
(cd "$src" && CXX=$dir/bin/g++ CC=$dir/bin/gcc cmake --preset "$preset" -B "$build" >/dev/null)
export TV_STEP_TIMES_LOG=$log
rm -f "$log"
start=$(date +%s)
taskset -c "$cores" cmake --build "$build" -j "$jobs" ${targets[@]:+--target "${targets[@]}"} \
  >"$dir/build.out" 2>&1 ||
  { tail -30 "$dir/build.out"; echo "cold_build_time.sh: the build failed" >&2; exit 1; }
wall=$(( $(date +%s) - start ))

echo "commit $commit, preset $preset, cores $cores, $jobs jobs: wall ${wall}s"
scripts/build_times.sh "$log" 25
if (( ! keep )); then
  rm -rf "$build"
  git worktree remove --force "$src"
fi
