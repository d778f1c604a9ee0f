#!/usr/bin/env bash
# The previous build as the floor: builds OLD_REF (default main) in a worktree of its own under
# build/compare-base and the working tree NEW_WORKTREE (default this checkout; a branch or commit
# is built in build/compare-head) side by side, runs both builds' fault tables in one run, and
# prints every row where the new build keeps fewer GOOD reads, dials more, takes longer to
# recover, or fails a case the old build passed. Exits 1 when there is such a row, 2 when a row
# or program gave the new build no figures (it did not build or run, or a peer is missing). Not
# part of CI: a full run takes about 25 minutes after the builds. A worktree given as the old side
# is built where it stands.
#
#   scripts/fault_table_compare.sh [--quick] [--tables-only | --outside-only] [--all] [--no-build]
#                                  [OLD_REF | OLD_WORKTREE [NEW_WORKTREE | NEW_REF]]
#
#   --quick         the rows from outside measure the fault's first minute only (not the minutes
#                   after its marks expire): about 3 minutes instead of 13
#   --tables-only   only the test programs' fault tables (fake clock and peers)
#   --outside-only  only the rows from outside (the gateway program against its peers)
#   --all           print every row, not only the worse ones
#   --no-build      run the builds as they stand (again, or while one of them is being built)
#
# Two parts, both run for both builds at once, so that both see the same machine load:
#  - the fault tables of the test programs (the generic poller, batches, Modbus, BACnet, SNMP,
#    Logix, ADS; their peers: pymodbus and the Modbus device script, node-bacnet, pysnmp and
#    snmpd, the controllers the ethernet-ip and ads-client packages check): each case passed or
#    failed, and the rows the fake-clock tables print;
#  - rows from outside (tests/fault_compare/outside_rows.py): the gateway program itself runs a
#    faulty device beside its fault-free twin against node-snap7, node-bacnet and the Modbus
#    device script, with tests/fault_compare/relay.py playing the faults the peer cannot.
# Environment: JOBS (build jobs, 2), TABLES (more test programs, see below), TV_PEERS_FROM (a
# checkout whose tests/*_peer/node_modules the builds may use; default the repository's main
# worktree), WORK (where the runs' output goes).
set -euo pipefail

quick=() parts=both all=() building=1
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=(--quick); shift ;;
    --tables-only) parts=tables; shift ;;
    --outside-only) parts=outside; shift ;;
    --all) all=(--all); shift ;;
    --no-build) building=0; shift ;;
    -h|--help) sed -n '2,30p' "$0"; exit 0 ;;
    -*) echo "fault_table_compare: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
old_ref=${1:-main}
here=$(cd "$(dirname "$0")/.." && pwd)  # the harness comes from this checkout, for both builds
new_arg=${2:-$here}
if [ -d "$new_arg" ]; then
  new=$(cd "$new_arg" && pwd)
else
  # A branch or commit rather than a worktree: built in a detached worktree of its own, so that
  # nobody's working tree or build folder is touched.
  new_sha=$(git -C "$here" rev-parse --verify "$new_arg^{commit}")
  new="$here/build/compare-head"
  if [ ! -e "$new/.git" ]; then
    git -C "$here" worktree add --detach "$new" "$new_sha" >/dev/null
  else
    git -C "$new" checkout --quiet --detach "$new_sha"
  fi
fi
JOBS=${JOBS:-2}
PYTHON=/usr/bin/python3
export CCACHE_BASEDIR=/work CCACHE_NOHASHDIR=1

if [ -d "$old_ref" ]; then
  old=$(cd "$old_ref" && pwd)  # a worktree built already (or to be built where it stands)
else
  old_sha=$(git -C "$here" rev-parse --verify "$old_ref^{commit}")
  old="$here/build/compare-base"
fi
peers_from=${TV_PEERS_FROM:-$(git -C "$here" worktree list --porcelain | sed -n '1s/^worktree //p')}
export TV_PEERS_FROM=$peers_from
work=${WORK:-$here/build/compare-runs/$(date +%Y%m%d-%H%M%S)}
mkdir -p "$work"

# The old build's tree: a detached worktree at OLD_REF, made once and moved on each run.
if [ -n "${old_sha:-}" ]; then
  if [ ! -e "$old/.git" ]; then
    git -C "$here" worktree add --detach "$old" "$old_sha" >/dev/null
  else
    git -C "$old" checkout --quiet --detach "$old_sha"
  fi
fi
echo "old: $old_ref ($(git -C "$old" log -1 --format='%h %s'))"
echo "new: $new ($(git -C "$new" log -1 --format='%h %s')$(git -C "$new" diff --quiet HEAD || echo ', with changes'))"

# npm peers are not tracked: node looks for a package beside the peer's script first, then in
# NODE_PATH, here the main worktree's installed peers (no tree gets files it does not track).
node_path=
for dir in "$peers_from"/tests/*_peer/node_modules; do
  [ -d "$dir" ] && node_path=${node_path:+$node_path:}$dir
done
export NODE_PATH=$node_path

# The test programs and the gateway cases each runs: the fault tables of every protocol that
# has one, through the generic poller and through each protocol's own peer.
programs=(
  "sources_test FaultTableTest.*:FaultPolicyTest.*:PolledTest.*"
  "linkstream_test ReadInBatchesTable.*"
  "modbus_test SourceFaults.*:SourceLinkPeer.*"
  "bacnetclient_test BacnetFaultTable.*"
  "snmp_test SnmpFaultsTest.*"
  "abcip_test AbcipFaults.*"
  "twincat_test TwincatFaults.*"
)
# More on demand, one "program filter" a line in TABLES, e.g. the OPC UA client against
# node-opcua: TABLES=$'opcuaclient_test NodeOpcuaSource.*Fault*'
if [ -n "${TABLES:-}" ]; then
  while IFS= read -r line; do [ -n "$line" ] && programs+=("$line"); done <<<"$TABLES"
fi
targets=()
if [ "$parts" != outside ]; then
  for p in "${programs[@]}"; do targets+=("${p%% *}"); done
fi
if [ "$parts" != tables ]; then targets+=(tarveloquin-gateway); fi

build() {  # tree
  local tree=$1 have=()
  if [ ! -f "$tree/build/test/build.ninja" ]; then
    (cd "$tree" && cmake --preset test -B build/test >"$work/configure-$(basename "$tree").log" 2>&1)
  fi
  # A program the old tree does not have yet is left out of its build, not an error.
  local known
  known=$(ninja -C "$tree/build/test" -t targets all 2>/dev/null | sed -n 's/: .*//p')
  for t in "${targets[@]}"; do
    if grep -qx "$t" <<<"$known"; then have+=("$t"); fi
  done
  echo "building ${#have[@]} targets in $tree/build/test"
  cmake --build "$tree/build/test" -j"$JOBS" --target "${have[@]}" >"$work/build-$2.log" 2>&1 || {
    echo "fault_table_compare: the $2 build failed; see $work/build-$2.log" >&2
    tail -20 "$work/build-$2.log" >&2
    exit 2
  }
}
if [ $building -eq 1 ]; then
  build "$old" old
  build "$new" new
fi

program_path() {  # tree program
  find "$1/build/test" -type f -name "$2" -perm -u+x -print -quit
}

run_tables() {  # tree name
  local tree=$1 out="$work/tables-$2" entry program filter path
  mkdir -p "$out"
  for entry in "${programs[@]}"; do
    program=${entry%% *} filter=${entry#* }
    path=$(program_path "$tree" "$program")
    if [ -z "$path" ]; then
      echo "not built" >"$out/$program.status"
      continue
    fi
    set +e
    (cd "$(dirname "$path")" && FAULT_TABLE=1 TV_SOURCE_DIR="$tree" TV_BINARY_DIR="$tree/build/test" \
      timeout 1800 "$path" --gtest_filter="$filter" --gtest_output="xml:$out/$program.xml" \
      >"$out/$program.out" 2>&1)
    echo $? >"$out/$program.status"
    set -e
  done
}

status=0
if [ "$parts" != outside ]; then
  echo "running the fault tables of both builds at once"
  run_tables "$old" old &
  pid_old=$!
  run_tables "$new" new &
  pid_new=$!
  wait "$pid_old" "$pid_new"
fi

outside=()
if [ "$parts" != tables ]; then
  echo "running the rows from outside, both builds at once${quick:+ (first minute only)}"
  "$PYTHON" "$here/tests/fault_compare/outside_rows.py" "${quick[@]}" \
    --gateway "old=$(program_path "$old" tarveloquin-gateway)" \
    --gateway "new=$(program_path "$new" tarveloquin-gateway)" \
    --out "$work/outside.json" --work "$work/outside" 2>"$work/outside.log" || status=2
  outside=(--outside "$work/outside.json")
fi

mkdir -p "$work/tables-old" "$work/tables-new"
"$PYTHON" "$here/tests/fault_compare/compare.py" --old "$work/tables-old" --new "$work/tables-new" \
  "${outside[@]}" "${all[@]}" || { rc=$?; [ "$rc" -gt "$status" ] && status=$rc; }
echo "output of the runs: $work"
exit $status
