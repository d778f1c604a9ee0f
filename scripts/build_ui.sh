#!/usr/bin/env bash
# Builds the configuration UI into ui/out, the folder the program carries and serves:
#   scripts/build_ui.sh          installs the npm packages when missing or stale, then exports
#   scripts/build_ui.sh --force  exports again even when ui/out is up to date
# Does nothing when the last export is newer than every source. The CMake build embeds ui/out
# when it exists and serves a short JSON notice without it; run this before building the program.
set -euo pipefail
cd "$(dirname "$0")/../ui"

force=0
if [ "${1:-}" = "--force" ]; then force=1; fi

export NEXT_TELEMETRY_DISABLED=1
stamp=node_modules/.build-ui.stamp

# Two builds at once would share .next and out: the second waits for the first.
exec 9<.
flock 9

sources=(app components lib public package.json package-lock.json next.config.mjs)
existing=()
for s in "${sources[@]}"; do
  if [ -e "$s" ]; then existing+=("$s"); fi
done

# True when some source file is newer than $1 (or $1 is missing).
newer_than() {
  [ ! -e "$1" ] && return 0
  [ -n "$(find "${existing[@]}" -newer "$1" -print -quit)" ]
}

if [ "$force" = 0 ] && [ -f out/index.html ] && ! newer_than "$stamp"; then
  exit 0
fi

if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "build_ui: node and npm are needed to build the UI (scripts/setup.sh installs them)" >&2
  exit 1
fi
# Next.js needs Node.js 20.9 or later (Debian 12's own nodejs is 18).
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 9) ? 0 : 1)'; then
  echo "build_ui: Node.js 20.9 or later is needed to build the UI; this is $(node --version)" >&2
  exit 1
fi

# npm writes node_modules/.package-lock.json for the tree it installed; a lock file newer than
# that means the tree is stale.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ] ||
  [ package.json -nt node_modules/.package-lock.json ]; then
  echo "build_ui: installing the UI's npm packages"
  npm ci --no-audit --no-fund --loglevel=error
fi

echo "build_ui: exporting the UI to ui/out"
rm -f "$stamp"
# Stamped with the time the export started, so that an edit made during it is seen next time.
started=$(mktemp node_modules/.build-ui.XXXXXX)
if ! npx --no-install next build; then
  rm -f "$started"
  echo "build_ui: the UI build failed" >&2
  exit 1
fi
if [ ! -f out/index.html ] || [ ! -f out/404.html ]; then
  echo "build_ui: the export has no index.html or 404.html" >&2
  exit 1
fi
# Next.js leaves an empty folder named after the build beside _next/static; it holds nothing.
find out -mindepth 1 -type d -empty -delete
mv "$started" "$stamp"
