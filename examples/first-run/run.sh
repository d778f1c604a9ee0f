#!/usr/bin/env bash
# The first run: a simulated Modbus mixer and an MQTT broker on loopback, a gateway running the
# example design (its UI and API on LISTEN), and the values as they reach the broker.
#   examples/first-run/run.sh               runs until Ctrl-C, then stops everything it started;
#                                           a port taken already or a piece that stops ends it too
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
    echo "run.sh: $need is missing; scripts/setup.sh first-run installs it" >&2
    exit 1
  fi
done
if [ $peers_only -eq 0 ] && [ ! -x "$GATEWAY" ]; then
  echo "run.sh: $GATEWAY is not built yet; run scripts/run.sh once (or set GATEWAY)" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/first-run.XXXXXX")
pids=()
declare -A names=()
stop_all() {
  trap - EXIT INT TERM HUP
  # The gateway first, then what it talks to, then whatever else runs (the sleep below).
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  kill $(jobs -p) 2>/dev/null || true
  # What has not stopped after 10 s is killed.
  local deadline=$((SECONDS + 10))
  while [ -n "$(jobs -pr)" ] && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
  kill -KILL $(jobs -pr) 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap stop_all EXIT
trap 'exit 0' INT TERM HUP

# Fails when something listens on 127.0.0.1:$1 already: the piece to start would not get the
# port, and the rest would talk to whatever holds it.
port_free() {
  if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
    echo "run.sh: 127.0.0.1:$1 is in use (another first run?); stop it or set $2" >&2
    return 1
  fi
}

# Waits until process $1 (named $2) listens on 127.0.0.1:$3, for at most 30 s; fails at once
# when it ends.
wait_listening() {
  local deadline=$((SECONDS + 30))
  while [ $SECONDS -lt $deadline ]; do
    if ! kill -0 "$1" 2>/dev/null; then
      echo "run.sh: the $2 stopped at once" >&2
      return 1
    fi
    if (exec 3<>"/dev/tcp/127.0.0.1/$3") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  echo "run.sh: the $2 does not listen on 127.0.0.1:$3" >&2
  return 1
}

port_free "$MODBUS_PORT" MODBUS_PORT
port_free "$MQTT_PORT" MQTT_PORT
"$PYTHON" "$here/device.py" --port "$MODBUS_PORT" &
pids+=($!)
names[$!]=device
wait_listening $! device "$MODBUS_PORT"

cat >"$work/mosquitto.conf" <<CONF
user $(id -un)
allow_anonymous true
log_dest file $work/mosquitto.log
listener $MQTT_PORT 127.0.0.1
CONF
/usr/sbin/mosquitto -c "$work/mosquitto.conf" 2>>"$work/mosquitto.log" &
pids+=($!)
names[$!]=broker
wait_listening $! broker "$MQTT_PORT"
echo "broker: listening on 127.0.0.1:$MQTT_PORT"

if [ $peers_only -eq 1 ]; then
  echo "device and broker are up; Ctrl-C stops them"
else
  # The design names the default ports: write a copy with the ones in use, and with an MQTT client
  # id of its own, so that the design deployed elsewhere never takes this one's session.
  "$PYTHON" - "$here/mixer.json" "$work/mixer.json" "$MODBUS_PORT" "$MQTT_PORT" <<'PY'
import json, sys
src, dst, modbus, mqtt = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
design = json.load(open(src, encoding="utf-8"))
design["devices"][0]["port"] = modbus
design["destinations"][0]["config"]["brokerUrl"] = f"mqtt://127.0.0.1:{mqtt}"
design["destinations"][0]["config"]["clientId"] = "first-run-example"
json.dump(design, open(dst, "w", encoding="utf-8"), ensure_ascii=False, indent=2)
PY
  "$GATEWAY" run --config "$work/mixer.json" --data-dir "$work/data" --listen "$LISTEN" \
    >"$work/gateway.log" 2>&1 &
  pids+=($!)
  names[$!]=gateway
  echo "gateway: running the example design (its log: $work/gateway.log)"
  echo "values at the broker (topic, then the message):"
  mosquitto_sub -h 127.0.0.1 -p "$MQTT_PORT" -t 'example/#' -v &
  pids+=($!)
  names[$!]=subscriber
fi

# Runs until Ctrl-C, the time given is up, or a piece stops. Waiting on background processes keeps
# the script free to take a signal at once.
timer=()
if [ "$seconds" -gt 0 ]; then
  sleep "$seconds" &
  timer=($!)
fi
status=0
ended=
wait -n -p ended "${pids[@]}" "${timer[@]}" || status=$?
if [ -n "$ended" ] && [ -n "${names[$ended]:-}" ]; then
  echo "run.sh: the ${names[$ended]} stopped (status $status)" >&2
  if [ "${names[$ended]}" = gateway ]; then cat "$work/gateway.log" >&2; fi
  exit 1
fi
