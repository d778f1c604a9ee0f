#!/usr/bin/env bash
# Builds the release program and starts the gateway with the words given:
#   scripts/run.sh                 runs "run" (the management UI on 127.0.0.1:8787)
#   scripts/run.sh validate p.json any other command of the program
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh build
# The configuration UI's exported pages (ui/out), which the program carries.
scripts/build_ui.sh

export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(cd .. && pwd)}
export CCACHE_NOHASHDIR=1
cmake --preset release >/dev/null
cmake --build build/release --target tarveloquin-gateway veltrane-console
if [ $# -eq 0 ]; then set -- run; fi
exec build/release/src/cmd/gateway/tarveloquin-gateway "$@"
