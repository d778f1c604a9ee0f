#!/usr/bin/env bash
# Builds the console's installers from a console program and a runtime program:
#   OUT/veltrane-console                       the console with the runtime appended: a ZIP archive
#                                              of runtime.json and the runtime, then a 16-byte
#                                              trailer (the archive's length, 8 bytes big-endian,
#                                              and "TQTRIAL1")
#   OUT/veltrane-console-VERSION-OS-ARCH/      the installer folder: the console, runtime.json and
#                                              the runtime side by side
#   OUT/veltrane-console-VERSION-OS-ARCH.zip   that folder as an archive, for download
#
# Usage: scripts/make_installer.sh [--version V] [--target OS/ARCH] CONSOLE RUNTIME OUT
#   e.g. scripts/make_installer.sh build/release/src/cmd/console/veltrane-console \
#          build/release/src/cmd/gateway/tarveloquin-gateway dist
# The version and target default to the runtime's own version line
# ("Veltrane 2.5.2 (linux/amd64, gcc12.2.0)").
set -euo pipefail

version=""
target=""
while [ $# -gt 0 ]; do
  case "$1" in
    --version) version="$2"; shift 2 ;;
    --target) target="$2"; shift 2 ;;
    --) shift; break ;;
    -*) echo "make_installer: unknown flag $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -ne 3 ]; then
  echo "usage: scripts/make_installer.sh [--version V] [--target OS/ARCH] CONSOLE RUNTIME OUT" >&2
  exit 2
fi
console="$1"
runtime="$2"
out="$3"
# The name the runtime has in the payload, in the folder and once installed.
runtime_name="tarveloquin-edge"

for f in "$console" "$runtime"; do
  if [ ! -f "$f" ]; then echo "make_installer: $f is not a file" >&2; exit 1; fi
done
if [ -z "$version" ] || [ -z "$target" ]; then
  line=$("$runtime" version)
  read -r -a words <<<"$line"
  [ -n "$version" ] || version="${words[1]:-}"
  if [ -z "$target" ]; then
    target="${line#*(}"
    target="${target%%[,)]*}"
  fi
fi
# Both go into runtime.json as they stand and name files: plain words only.
for value in "$version" "$target"; do
  if ! [[ "$value" =~ ^[A-Za-z0-9][A-Za-z0-9._+/-]*$ ]]; then
    echo "make_installer: version and target must be plain words, not \"$value\"" >&2
    exit 1
  fi
done

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
printf '{"format":"tarveloquin-trial-runtime","version":"%s","target":"%s","file":"%s"}\n' \
  "$version" "$target" "$runtime_name" >"$stage/runtime.json"
install -m 0755 "$runtime" "$stage/$runtime_name"
(cd "$stage" && zip -q -X payload.zip runtime.json "$runtime_name")

mkdir -p "$out"
installer="$out/veltrane-console"
cat "$console" "$stage/payload.zip" >"$stage/installer"
length=$(stat -c %s "$stage/payload.zip")
for bits in 56 48 40 32 24 16 8 0; do
  # shellcheck disable=SC2059 # the format is the one byte's octal escape
  printf "\\$(printf '%03o' "$(((length >> bits) & 255))")" >>"$stage/installer"
done
printf 'TQTRIAL1' >>"$stage/installer"
install -m 0755 "$stage/installer" "$installer"

folder_name="veltrane-console-$version-${target//\//-}"
folder="$out/$folder_name"
rm -rf "$folder" "$folder.zip"
mkdir -p "$folder"
install -m 0755 "$console" "$folder/veltrane-console"
install -m 0644 "$stage/runtime.json" "$folder/runtime.json"
install -m 0755 "$runtime" "$folder/$runtime_name"
(cd "$out" && zip -q -r -X "$folder_name.zip" "$folder_name")
echo "$installer"
echo "$folder"
echo "$folder.zip"
