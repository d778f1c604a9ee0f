#!/usr/bin/env bash
# The one test command: installs what is missing, configures the test build (AddressSanitizer and
# UndefinedBehaviorSanitizer), builds and runs every test in parallel.
#   scripts/test.sh             all tests
#   scripts/test.sh -R regex    only tests whose names match
#   PRESET=tsan scripts/test.sh the ThreadSanitizer build
#   JOBS=n, CTEST_JOBS=m        compile jobs (default: the cores) and test jobs (default: twice JOBS)
#   RERUN_LIMIT=k               at most this many failed suites are run again alone (default 8;
#                               not after a sanitizer's report)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
# The configuration UI's exported pages (ui/out), which the program carries.
scripts/build_ui.sh

PRESET=${PRESET:-test}
JOBS=${JOBS:-$(nproc)}
# Tests spend most of their time waiting on peers (brokers, databases, node-opcua, time-outs), so
# ctest runs twice as many as there are cores; tests that need the machine to themselves say so
# with a RESOURCE_LOCK or PROCESSORS property.
CTEST_JOBS=${CTEST_JOBS:-$(( 2 * JOBS ))}
BUILD_DIR=${BUILD_DIR:-build/$PRESET}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd .. && pwd)}
export CCACHE_NOHASHDIR=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# scripts/tsan.supp: libraries not built with ThreadSanitizer (the MQTT client library).
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$(pwd)/scripts/tsan.supp}

start=$(date +%s)
cmake --preset "$PRESET" -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS"
failed="$BUILD_DIR/Testing/Temporary/LastTestsFailed.log"
rm -f "$failed"  # ctest leaves the list of an earlier run in place
status=0
ctest --test-dir "$BUILD_DIR" -j "$CTEST_JOBS" --output-on-failure --timeout 300 "$@" || status=$?
if (( status != 0 )); then
  # A suite that waits on real time can miss under twice as many tests as cores. A few failures are
  # run again, one at a time (ctest's selection only: the other arguments are not passed on); each
  # still fails the run if it fails alone, and the ones that pass are named, since their timing
  # wants making steadier. Many failures are a break, not load; a sanitizer's report is a fault
  # whatever the load.
  [[ -s $failed ]] || exit "$status"
  count=$(wc -l < "$failed")
  if (( count > ${RERUN_LIMIT:-8} )); then exit "$status"; fi
  if grep -Eq 'ERROR: (Address|Leak)Sanitizer: |WARNING: ThreadSanitizer|: runtime error: ' \
      "$BUILD_DIR/Testing/Temporary/LastTest.log"; then
    echo "test.sh: a sanitizer reported a fault; the failed suites are not run again"
    exit "$status"
  fi
  names=$(sed 's/^[0-9]*:/  /' "$failed")
  echo "test.sh: $count suites failed beside the others; running them again, one at a time:"
  echo "$names"
  if ! ctest --test-dir "$BUILD_DIR" --rerun-failed -j 1 --output-on-failure --timeout 300; then
    echo "test.sh: failed: suites failed when run alone as well"
    exit 8
  fi
  echo "test.sh: these passed when run alone; they wait on time a loaded machine did not keep:"
  echo "$names"
fi
echo "test.sh: passed in $(( $(date +%s) - start ))s"
