#!/usr/bin/env bash
# The tests that run the gateway under the real service manager: systemd booted as PID 1 in a box
# of namespaces (tests/support/systemd_box.sh). scripts/test.sh runs them with every other test;
# this command builds and runs only them, for work on the service, the install and the self-update.
#   scripts/systemd_box_tests.sh            build what they need and run them
#   JOBS=n                                  compile jobs (default: the cores)
# Where the kernel refuses the namespaces (or there is no cgroup2 hierarchy or no systemd) they
# skip and say why; the box needs root, or an unprivileged user allowed user namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."

PRESET=${PRESET:-test}
JOBS=${JOBS:-$(nproc)}
BUILD_DIR=${BUILD_DIR:-build/$PRESET}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd .. && pwd)}
export CCACHE_NOHASHDIR=1

cmake --preset "$PRESET" -B "$BUILD_DIR" >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target consolecmd_test veltrane-console tarveloquin-gateway
ctest --test-dir "$BUILD_DIR" -R 'BoxTest$' --output-on-failure --timeout 600 "$@"
