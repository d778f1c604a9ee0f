#!/usr/bin/env bash
# The first run: a simulated Modbus mixer and an MQTT broker on loopback, the gateway running the
# example design headless, and the values as they reach the broker.
#   examples/first-run/run.sh               runs until Ctrl-C, then stops everything it started
#   examples/first-run/run.sh --seconds N   stops by itself after N seconds
#   examples/first-run/run.sh --peers       starts only the device and the broker (for deploying
#                                           the design through the management API); Ctrl-C stops them
# Environment: GATEWAY (the program; default the release build of scripts/run.sh), MODBUS_PORT
# (15020), MQTT_PORT (11883) and LISTEN (the management address of this gateway, 127.0.0.1:8788,
# so that it runs beside the one scripts/run.sh starts on 8787).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

seconds=0
peers_only=0
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=${2:?--seconds needs a number}; shift 2 ;;
    --peers) peers_only=1; shift ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

GATEWAY=${GATEWAY:-$root/build/release/src/cmd/gateway/tarveloquin-gateway}
MODBUS_PORT=${MODBUS_PORT:-15020}
MQTT_PORT=${MQTT_PORT:-11883}
LISTEN=${LISTEN:-127.0.0.1:8788}
PYTHON=/usr/bin/python3  # Debian's, where scripts/setup.sh installed pymodbus

for need in "$PYTHON" /usr/sbin/mosquitto mosquitto_sub; do
  if ! command -v "$need" >/dev/null; then
    echo "run.sh: $need is missing; scripts/setup.sh installs it" >&2
    exit 1
  fi
done
if [ $peers_only -eq 0 ] && [ ! -x "$GATEWAY" ]; then
  echo "run.sh: $GATEWAY is not built yet; run scripts/run.sh once (or set GATEWAY)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/first-run.XXXXXX")
pids=()
stop_all() {
  trap - EXIT INT TERM
  # The gateway first, then what it talks to, then whatever else runs (the sleep below).
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  kill $(jobs -p) 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 0' INT TERM

# Waits until something listens on 127.0.0.1:$1, for at most 10 s.
wait_port() {
  for _ in $(seq 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "run.sh: nothing answers on 127.0.0.1:$1" >&2
  return 1
}

"$PYTHON" "$here/device.py" --port "$MODBUS_PORT" &
pids+=($!)
wait_port "$MODBUS_PORT"

cat >"$work/mosquitto.conf" <<CONF
user $(id -un)
allow_anonymous true
log_dest file $work/mosquitto.log
listener $MQTT_PORT 127.0.0.1
CONF
/usr/sbin/mosquitto -c "$work/mosquitto.conf" 2>>"$work/mosquitto.log" &
pids+=($!)
wait_port "$MQTT_PORT"
echo "broker: listening on 127.0.0.1:$MQTT_PORT"

if [ $peers_only -eq 1 ]; then
  echo "device and broker are up; Ctrl-C stops them"
else
  # The design names the default ports: write a copy with the ones in use.
  "$PYTHON" - "$here/mixer.json" "$work/mixer.json" "$MODBUS_PORT" "$MQTT_PORT" <<'PY'
import json, sys
src, dst, modbus, mqtt = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
design = json.load(open(src, encoding="utf-8"))
design["devices"][0]["port"] = modbus
design["destinations"][0]["config"]["brokerUrl"] = f"mqtt://127.0.0.1:{mqtt}"
json.dump(design, open(dst, "w", encoding="utf-8"), ensure_ascii=False, indent=2)
PY
  "$GATEWAY" run --config "$work/mixer.json" --data-dir "$work/data" --listen "$LISTEN" \
    >"$work/gateway.log" 2>&1 &
  pids+=($!)
  gateway_pid=$!
  sleep 1
  if ! kill -0 "$gateway_pid" 2>/dev/null; then
    echo "run.sh: the gateway stopped at once; its log:" >&2
    cat "$work/gateway.log" >&2
    exit 1
  fi
  echo "gateway: running the example design (its log: $work/gateway.log)"
  echo "values at the broker (topic, then the message):"
  mosquitto_sub -h 127.0.0.1 -p "$MQTT_PORT" -t 'example/#' -v &
  pids+=($!)
fi

# Sleeping in the background keeps the script free to take a signal at once.
if [ "$seconds" -gt 0 ]; then
  sleep "$seconds" &
  wait $!
else
  while :; do
    sleep 3600 &
    wait $!
  done
fi
