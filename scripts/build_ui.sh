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

# What is missing, and how to get it: Debian 12's own nodejs (18) and npm packages are enough.
missing=()
command -v node >/dev/null || missing+=(node)
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  what=${missing[*]}
  echo "build_ui: ${what// / and } not found, needed to build the UI: run scripts/setup.sh build" \
    "(it installs Debian's nodejs and npm), or apt-get install nodejs npm" >&2
  exit 1
fi
# The UI's framework runs on Node.js 18.18 or later (Debian 12 has 18.19 and later).
if ! node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 18 || (a === 18 && b >= 18) ? 0 : 1)'; then
  echo "build_ui: Node.js 18.18 or later is needed to build the UI; $(command -v node) is" \
    "$(node --version): install Debian 12's nodejs (apt-get install nodejs npm) or a newer Node.js" >&2
  exit 1
fi

# npm writes node_modules/.package-lock.json for the tree it installed; a lock file newer than
# that means the tree is stale.
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ] ||
  [ package.json -nt node_modules/.package-lock.json ]; then
  echo "build_ui: installing the UI's npm packages"
  if ! npm ci --no-audit --no-fund --loglevel=error; then
    echo "build_ui: npm could not install the UI's packages (ui/package-lock.json): it needs the" \
      "npm registry (or a proxy set with npm config set registry URL); see npm's message above" >&2
    exit 1
  fi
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
# The layout the program serves: 404.html also as _not-found.html, each view's page beside its .txt
# and a folder of its name holding that data, favicon.ico also under _next/static/media. Next.js 15
# (the release that runs on Debian 12's Node.js 18) writes the pages, their .txt files and
# _next/static; the rest is made here from what it wrote.
cp out/404.html out/_not-found.html
for data in out/*.txt; do
  view=$(basename "$data" .txt)
  [ "$view" = index ] && continue
  mkdir -p "out/$view"
  cp "$data" "out/$view/$view.txt"
done
mkdir -p out/_next/static/media
cp out/favicon.ico out/_next/static/media/favicon.ico
mv "$started" "$stamp"
