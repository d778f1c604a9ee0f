"""Fault rows measured from outside the gateway: each row runs the gateway program (one per build
named, all at once) on a design of two devices, a faulty one and its fault-free twin, against
peers not written from our reading of the protocols (node-snap7, node-bacnet, and the standard's
own Modbus device script, with tests/fault_compare/relay.py in front where the peer cannot play
the fault itself). The gateway's own event stream (/api/events) gives every value it stores;
the figures count GOOD reads.

Per row and build:
  ratio1    the faulty device's healthy tags' GOOD reads over 60 s from the fault's first second,
            as a share of the same tags' reads on the twin
  ratio2    the same over 120 s from 10 minutes into the fault, when the marks set at its start
            expire (not with --quick)
  dials     connections to the faulty device a minute over the first window (TCP rows)
  recover   seconds from the fault's end until every tag of the faulty device read GOOD again;
            the relay ends the fault right after the gateway's next try meets it, so that the
            figure is the build's own wait and not the phase the fault happened to end in

    outside_rows.py --gateway old=PATH --gateway new=PATH --out FILE [--quick] [--rows a,b]
"""
import argparse
import concurrent.futures
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
PYTHON = "/usr/bin/python3"

WARM_S = 15          # fault-free seconds before the fault starts
WINDOW1_S = 60
MARKS_AT_S = 600     # marks and given-up forms come back 10 minutes after they were set
WINDOW2_S = 120
RECOVER_CAP_S = 120


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Process:
    """A child process in its own group, talked to by lines."""

    def __init__(self, argv, env=None, log=None):
        self.proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE,
                                     stdout=log or subprocess.PIPE,
                                     stderr=log or subprocess.PIPE, text=True,
                                     start_new_session=True)

    def line(self):
        return self.proc.stdout.readline().strip()

    def send(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                try:
                    os.killpg(self.proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass


def node_env(peer):
    """node finds the peer's packages beside its script, else in TV_PEERS_FROM's copy of the peer
    folder (node_modules is not tracked, so a fresh worktree has none)."""
    env = dict(os.environ)
    other = os.environ.get("TV_PEERS_FROM")
    if other:
        env["NODE_PATH"] = os.path.join(other, "tests", peer, "node_modules")
    return env


def start_s7():
    port = free_port()
    p = Process(["node", os.path.join(ROOT, "tests/s7_peer/peer.js"), str(port)],
                env=node_env("s7_peer"))
    if p.line() != "ready":
        raise RuntimeError("node-snap7 did not start")
    return p, port


def start_modbus():
    p = Process([PYTHON, os.path.join(ROOT, "src/protocols/modbus/testdata/raw_modbus_device.py"),
                 "--registers", "100"])
    line = p.line()
    if not line.startswith("port "):
        raise RuntimeError("the Modbus device did not start: " + line)
    return p, int(line[5:])


def start_bacnet(options):
    port = free_port(socket.SOCK_DGRAM)
    p = Process(["node", os.path.join(ROOT, "tests/bacnetclient_peer/device.js"), str(port)]
                + options, env=node_env("bacnetclient_peer"))
    if p.line() != "ready":
        raise RuntimeError("node-bacnet did not start")
    return p, port


def start_relay(framing, upstream, fault):
    p = Process([PYTHON, os.path.join(HERE, "relay.py"), "--framing", framing,
                 "--upstream", str(upstream), "--fault", fault])
    line = p.line()
    if not line.startswith("port "):
        raise RuntimeError("the relay did not start: " + line)
    return p, int(line[5:])


def relay_connections(relay):
    relay.send("connections")
    return int(relay.line().split()[1])


# ---- the rows --------------------------------------------------------------------------------

def s7_tags(device, killers=()):
    # 20 bytes apart: too far for the client to merge neighbours, so that each tag is an item of
    # its own and a round is a few jobs of many items.
    tags = []
    for i in range(40):
        path = "DB2.DBW%d" % (20 * i) if i in killers else "DB1.DBW%d" % (20 * i)
        tags.append({"tagId": "%s-%02d" % (device, i), "path": path, "dataType": "int16",
                     "faulty": i in killers})
    return tags


def modbus_tags(device, killers=()):
    return [{"tagId": "%s-%02d" % (device, a), "address": a, "dataType": "uint16",
             "faulty": a in killers} for a in range(40)]


BACNET_OBJECTS = [("analog-input:1", "float32"), ("analog-output:1", "float32"),
                  ("analog-value:3", "float32"), ("binary-input:1", "uint32"),
                  ("binary-output:1", "uint32"), ("multi-state-value:1", "uint32")]


def bacnet_tags(device):
    # The silent property is first in the round.
    return [{"tagId": "%s-%d" % (device, i), "path": path, "dataType": dtype, "faulty": i == 0}
            for i, (path, dtype) in enumerate(BACNET_OBJECTS)]


# name: (protocol, relay framing or None, relay fault, tag maker, device limits, note)
ROWS = {
    "s7-two-link-dropping": ("s7", "s7", "drop-db2", lambda d: s7_tags(d, (12, 27)), {}),
    "s7-silent-to-many": ("s7", "s7", "silent-many", s7_tags, {}),
    "s7-idle-close": ("s7", "s7", "idle-close", s7_tags, {}),
    "modbus-blocks-two-link-dropping": ("modbus", "modbus", "drop-hr",
                                        lambda d: modbus_tags(d, (30, 31)),
                                        {"maxBlockSize": 100}),
    "modbus-one-tag-two-link-dropping": ("modbus", "modbus", "drop-hr",
                                         lambda d: modbus_tags(d, (30, 31)), {"maxBlockSize": 0}),
    "modbus-idle-close": ("modbus", "modbus", "idle-close", modbus_tags, {"maxBlockSize": 100}),
    "bacnet-silent-property-first": ("bacnet", None, "silent-object=0:1", bacnet_tags, {}),
}


def design(row, ports):
    protocol, _, _, make_tags, limits = ROWS[row]
    devices, tags = [], []
    for device in ("faulty", "twin"):
        d = {"id": device, "name": device, "enabled": True, "host": "127.0.0.1",
             "port": ports[device], "limits": dict({"timeoutMs": 1000}, **limits)}
        if protocol == "s7":
            d.update({"protocol": "siemens-s7", "rack": 0, "slot": 1})
        elif protocol == "modbus":
            d.update({"protocol": "modbus-tcp", "unitId": 1})
        else:
            d.update({"protocol": "bacnet-client"})
        devices.append(d)
        for t in make_tags(device):
            tag = {"tagId": t["tagId"], "name": t["tagId"], "enabled": True,
                   "dataType": t["dataType"], "pollIntervalMs": 1000}
            if protocol == "modbus":
                tag["source"] = {"deviceId": device, "registerType": "holding",
                                 "address": t["address"], "quantity": 1}
            else:
                tag["source"] = {"deviceId": device, "path": t["path"]}
            tags.append(tag)
    return {"format": "tarveloquin-gateway-project", "version": 1, "id": "faults",
            "name": "Fault row " + row, "devices": devices, "tags": tags}


class Stream(threading.Thread):
    """Reads the gateway's event stream; keeps (arrival, tagId) of every GOOD value once."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port = port
        self.good = []
        self.seen = set()
        self.lock = threading.Lock()
        self.stopped = False

    def run(self):
        while not self.stopped:
            try:
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                conn.request("GET", "/api/events")
                resp = conn.getresponse()
                if resp.status != 200:
                    raise OSError("status %d" % resp.status)
                event = None
                for raw in resp:
                    line = raw.decode("utf-8", "replace").rstrip("\n")
                    if line.startswith("event: "):
                        event = line[7:]
                    elif line.startswith("data: ") and event == "values":
                        now = time.monotonic()
                        for v in json.loads(line[6:]):
                            if v.get("quality") != "GOOD":
                                continue
                            key = (v["tagId"], v.get("gatewayTimestamp"))
                            with self.lock:
                                if key not in self.seen:
                                    self.seen.add(key)
                                    self.good.append((now, v["tagId"]))
                    if self.stopped:
                        return
            except (OSError, http.client.HTTPException):
                pass
            time.sleep(0.3)

    def count(self, tag_ids, start, end):
        with self.lock:
            return sum(1 for at, tag in self.good if start <= at < end and tag in tag_ids)

    def first_after(self, tag, start):
        with self.lock:
            times = [at for at, t in self.good if t == tag and at >= start]
        return min(times) if times else None


def run_row(row, build, gateway, quick, work):
    protocol, framing, fault, make_tags, _ = ROWS[row]
    folder = tempfile.mkdtemp(prefix="%s-%s-" % (build, row), dir=work)
    procs = []
    try:
        ports = {}
        relay = None
        if protocol == "bacnet":
            p, ports["faulty"] = start_bacnet([fault])
            procs.append(p)
            p, ports["twin"] = start_bacnet([])
            procs.append(p)
        else:
            for device in ("faulty", "twin"):
                p, upstream = start_s7() if protocol == "s7" else start_modbus()
                procs.append(p)
                r, ports[device] = start_relay(framing, upstream,
                                               fault if device == "faulty" else "none")
                procs.append(r)
                if device == "faulty":
                    relay = r
        with open(os.path.join(folder, "design.json"), "w", encoding="utf-8") as f:
            json.dump(design(row, ports), f, indent=1)
        listen = free_port()
        log = open(os.path.join(folder, "gateway.log"), "w", encoding="utf-8")
        gw = Process([gateway, "run", "--config", os.path.join(folder, "design.json"),
                      "--data-dir", os.path.join(folder, "data"),
                      "--listen", "127.0.0.1:%d" % listen], log=log)
        procs.append(gw)
        stream = Stream(listen)
        stream.start()
        started = time.monotonic()
        # A device whose fault cannot be switched has it from the start.
        switched = relay is not None
        t0 = started + (WARM_S if switched else 0)
        time.sleep(max(0, t0 - time.monotonic()))
        dials0 = 0
        if switched:
            relay.send("on")
            dials0 = relay_connections(relay)
        fault_tags = {t["tagId"] for t in make_tags("faulty") if t["faulty"]}
        healthy = [t["tagId"] for t in make_tags("faulty") if not t["faulty"]]
        twins = {"twin" + t[len("faulty"):] for t in healthy}

        def ratio(start, end):
            twin = stream.count(twins, start, end)
            return (round(stream.count(set(healthy), start, end) / twin, 3) if twin else None,
                    twin)

        time.sleep(max(0, t0 + WINDOW1_S - time.monotonic()))
        figures = {}
        figures["ratio1"], figures["twin1"] = ratio(t0, t0 + WINDOW1_S)
        if switched:
            figures["dials"] = relay_connections(relay) - dials0
        if not quick:
            w2 = t0 + MARKS_AT_S
            time.sleep(max(0, w2 + WINDOW2_S - time.monotonic()))
            figures["ratio2"], figures["twin2"] = ratio(w2, w2 + WINDOW2_S)
        if switched:
            relay.send("off")
            if relay.line() != "off":
                raise RuntimeError("the relay did not switch its fault off")
            off = time.monotonic()
            every = [t["tagId"] for t in make_tags("faulty")]
            recovered = None
            while time.monotonic() < off + RECOVER_CAP_S:
                firsts = [stream.first_after(t, off) for t in every]
                if all(firsts):
                    recovered = round(max(firsts) - off, 1)
                    break
                time.sleep(0.5)
            figures["recover"] = recovered if recovered is not None else float(RECOVER_CAP_S)
        stream.stopped = True
        if gw.proc.poll() is not None:
            figures["error"] = "the gateway stopped (status %s)" % gw.proc.returncode
        figures["folder"] = folder
        return figures
    except Exception as e:  # noqa: BLE001 - one row's failure is shown, the others still run
        return {"error": str(e), "folder": folder}
    finally:
        for p in reversed(procs):
            p.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", action="append", required=True, help="NAME=PATH")
    parser.add_argument("--out", required=True)
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--rows", default="")
    parser.add_argument("--work", default=None)
    args = parser.parse_args()
    builds = dict(g.split("=", 1) for g in args.gateway)
    rows = [r for r in ROWS if not args.rows or r in args.rows.split(",")]
    work = args.work or tempfile.mkdtemp(prefix="fault-rows-")
    os.makedirs(work, exist_ok=True)
    results = {b: {} for b in builds}
    # Every build's rows at once: both builds see the same machine load.
    with concurrent.futures.ThreadPoolExecutor(max_workers=len(rows) * len(builds)) as pool:
        futures = {pool.submit(run_row, r, b, builds[b], args.quick, work): (b, r)
                   for r in rows for b in builds}
        for future in concurrent.futures.as_completed(futures):
            b, r = futures[future]
            results[b][r] = future.result()
            print("%s %s: %s" % (b, r, json.dumps(results[b][r])), file=sys.stderr, flush=True)
    with open(args.out, "w", encoding="utf-8") as f:
        json.dump(results, f, indent=1, sort_keys=True)
    if os.environ.get("TV_KEEP_ROWS") is None and not any(
            "error" in f for b in results.values() for f in b.values()):
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
