#!/usr/bin/env bash
# Installs the Debian packages and npm folders the build and the tests need. Idempotent: on a ready
# machine it only checks the lists and returns.
#   scripts/setup.sh          everything: the build's packages and every test peer (scripts/test.sh)
#   scripts/setup.sh build    only what the programs need to build and run (scripts/run.sh)
#   scripts/setup.sh first-run only the first run's peers (examples/first-run/run.sh): pymodbus and
#                             mosquitto
set -euo pipefail

WHAT=${1:-all}
case "$WHAT" in
  all | build | first-run) ;;
  *) echo "usage: scripts/setup.sh [build|first-run]" >&2; exit 2 ;;
esac

BUILD_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config
  # the linker (gold from binutils when it is missing)
  mold
  # libraries (GoogleTest and Google Benchmark: the presets configure tests and benchmarks)
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libfmt-dev nlohmann-json3-dev libutf8proc-dev libssl-dev libsqlite3-dev libre2-dev
  libcurl4-openssl-dev zlib1g-dev libzip-dev
  # XML: the documents of MTConnect agents
  libpugixml-dev
  # the JavaScript engine of the script nodes
  libmozjs-102-dev
  # Asio and Beast: the HTTP server core
  libboost1.81-dev
  # the MQTT client libraries: libmosquitto for TCP and TLS brokers, Paho for WebSocket ones
  libmosquitto-dev libpaho-mqttpp-dev libpaho-mqtt-dev
  # simulated Modbus devices of the main-road suite and benchmark (configured with the build)
  libmodbus-dev
  # the SQL destination's client libraries; FreeTDS is SQL Server's ODBC driver at run time
  libpq-dev libmariadb-dev unixodbc-dev tdsodbc
  # the screen: JPEG frames, capture and input on X11
  libturbojpeg0-dev libx11-dev libxext-dev libxtst-dev
  # the desktop sessions the screen helper is started in (logind, sd-login)
  libsystemd-dev
  # the configuration UI's build (from ui/package-lock.json): Debian 12's nodejs 18 is enough;
  # npm is added below where no npm command is present
  nodejs
)

# The simulated device and the broker of examples/first-run/run.sh (also among the test peers).
FIRST_RUN_PACKAGES=(python3 python3-pymodbus mosquitto mosquitto-clients)

TEST_PACKAGES=(
  # test peers and tools
  python3 python3-cryptography sqlite3 chrony socat procps openssl curl util-linux
  python3-pymodbus python3-serial python3-serial-asyncio mbpoll python3-websockets
  # IEC 60870-5-104 frames built and dissected by a second implementation in the codec's tests;
  # the PROFINET DCP stations on the far end of the veth rig (tests only)
  python3-scapy
  # zipinfo reads the deployment package in the API's tests; zip writes bundles for the bundle
  # reader's tests
  unzip zip
  # the database servers the SQL destination's tests start
  postgresql mariadb-server
  mosquitto mosquitto-clients
  # the SNMP agent the SNMP codec's tests talk to; snmptrap, snmpinform and snmpbulkwalk beside
  # the client and the trap receiver; pysnmp, a second agent whose engine clock the client's
  # tests move on
  snmpd snmp python3-pysnmp4
  # systemd-analyze checks the service's unit files; systemd boots as PID 1 in the box of the
  # service tests (tests/support/systemd_box.sh)
  systemd
  # a real browser against the management API's pages and the configuration UI; its setuid
  # sandbox, which chromium run by an ordinary user (the console's window) needs where user
  # namespaces cannot be made (a chroot, a container)
  chromium chromium-sandbox
  # the scripted fleet hub of the hub link's tests (tests/hub_peer), built offline from Debian's
  # Go sources
  golang-go golang-github-gorilla-websocket-dev
  # hashicorp/yamux: the hub's side of the tunnel's stream multiplexer (tests/yamux_peer)
  golang-github-hashicorp-yamux-dev
  # a terminal that the console's tests drive the program in
  tmux
  # desktop-file-validate checks the console's menu entry; xwininfo (x11-utils) finds the
  # console's browser window on the test's X server
  desktop-file-utils x11-utils
  # the X server, pointer reader and JPEG decoder the screen's tests use
  xvfb xdotool libjpeg-turbo-progs
  # the checks before the tests (scripts/check.sh)
  clang-format clang-tidy
  # golden bytes of the controller drivers decoded (text2pcap writes the capture)
  tshark
  # cansend and candump on the far end of a vcan interface (the SocketCAN test; tests only)
  can-utils iproute2
)

case "$WHAT" in
  first-run) PACKAGES=("${FIRST_RUN_PACKAGES[@]}") ;;
  build) PACKAGES=("${BUILD_PACKAGES[@]}") ;;
  all) PACKAGES=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# Debian's npm is a package of its own; a Node.js from elsewhere (NodeSource's nodejs) carries npm
# and conflicts with Debian's, so that one is only asked for where no npm command exists.
if [ "$WHAT" != first-run ] && ! command -v npm >/dev/null 2>&1; then missing+=(npm); fi

# npm test peers, each from the package-lock in its own folder tests/*_peer.
install_npm_peers() {
  local lock dir
  for lock in tests/*_peer/package-lock.json; do
    [ -f "$lock" ] || continue
    dir=$(dirname "$lock")
    if [ ! -d "$dir/node_modules" ]; then
      echo "setup: npm ci in $dir"
      (cd "$dir" && npm ci --no-audit --no-fund --ignore-scripts >/dev/null)
    fi
  done
  # node-snap7 (tests/s7_peer) is a native addon: its install script, approved in its package.json,
  # builds it against the headers of Debian's nodejs.
  dir=tests/s7_peer
  if [ -d "$dir/node_modules/node-snap7" ] && [ ! -d "$dir/node_modules/node-snap7/build/Release" ]; then
    echo "setup: building node-snap7 in $dir"
    (cd "$dir" && npm_config_nodedir=/usr npm rebuild node-snap7 >/dev/null)
  fi
  # node-mbus (tests/mbus_peer), a second M-Bus master, builds its libmbus addon the same way.
  # The addon file itself is checked: a build that failed half-way leaves build/Release behind.
  dir=tests/mbus_peer
  if [ -d "$dir/node_modules/node-mbus" ] && [ ! -f "$dir/node_modules/node-mbus/build/Release/mbus.node" ]; then
    echo "setup: building node-mbus in $dir"
    if ! (cd "$dir" && npm_config_nodedir=/usr npm rebuild node-mbus >/dev/null); then
      echo "setup: building node-mbus in $dir failed (see npm's output above)" >&2
      exit 1
    fi
  fi
}
cd "$(dirname "$0")/.."

install_npm() {
  if [ "$WHAT" = all ]; then install_npm_peers; fi
}

if [ ${#missing[@]} -eq 0 ]; then
  install_npm
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
# Packages that carry a service (chrony, postgresql, mariadb-server) start it when installed, through
# the init scripts where there is no systemd (a container), and a start that fails there fails the
# install. The tests run their own instances, so no service is started while installing: a
# policy-rc.d that refuses every start stands in for the install unless the machine has one.
POLICY_RC=/usr/sbin/policy-rc.d
if [ ! -e "$POLICY_RC" ]; then
  trap '$SUDO rm -f "$POLICY_RC"' EXIT
  printf '#!/bin/sh\n# scripts/setup.sh: no service starts while packages are installed.\nexit 101\n' |
    $SUDO tee "$POLICY_RC" >/dev/null
  $SUDO chmod 755 "$POLICY_RC"
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# chrony's package starts its daemon; our tests run their own instance on a loopback port.
if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet chrony 2>/dev/null; then
  $SUDO systemctl stop chrony || true
fi
# Where a database server started all the same (a policy-rc.d of the machine's own that allows
# it), stop it: the SQL tests start their own in temp folders.
for svc in postgresql mariadb; do
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet "$svc" 2>/dev/null; then
    $SUDO systemctl stop "$svc" || true
  fi
done
install_npm
