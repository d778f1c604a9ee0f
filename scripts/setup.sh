#!/usr/bin/env bash
# Installs every Debian package the build and the tests need. Idempotent: on a ready machine it
# only checks the list and returns.
set -euo pipefail

PACKAGES=(
  # build
  build-essential cmake ninja-build ccache pkg-config
  # libraries
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libfmt-dev nlohmann-json3-dev libutf8proc-dev libssl-dev libsqlite3-dev libre2-dev
  # the MQTT client library
  libpaho-mqttpp-dev libpaho-mqtt-dev
  # test peers and tools
  nodejs python3 python3-cryptography sqlite3 chrony socat procps
  python3-pymodbus python3-serial python3-serial-asyncio
  mosquitto mosquitto-clients
  # the checks before the tests (scripts/check.sh)
  clang-format clang-tidy
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# npm test peers, each from the package-lock in its tests' own folder.
install_npm_peers() {
  local dir
  for dir in tests/opcua_peer; do
    if [ -f "$dir/package-lock.json" ] && [ ! -d "$dir/node_modules" ]; then
      echo "setup: npm ci in $dir"
      (cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts >/dev/null)
    fi
  done
}
cd "$(dirname "$0")/.."

if [ ${#missing[@]} -eq 0 ]; then
  install_npm_peers
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# chrony's package starts its daemon; our tests run their own instance on a loopback port.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet chrony 2>/dev/null; then
  $SUDO systemctl stop chrony || true
fi
install_npm_peers
