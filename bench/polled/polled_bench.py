#!/usr/bin/env python3
"""Processor time and memory of polled sources against independent peers. Run by hand, not by CI.

    bench/polled/polled_bench.py [--gateway PATH] [--nodered DIR|none] [--seconds 30]
        [--warmup 10] [--scales 1,10] [--nodered-scales 1] [--rounds 2]
        [--plcs-per-process 1] [--scenarios s7,opcua]

Scenarios (each beside every contender that can run it):
  s7     20 S7 PLCs (node-snap7, bench/polled/s7_peers.js) x 100 tags at 1 s; every second 10 %
         of each PLC's words change.
  opcua  1 OPC UA server (node-opcua, tests/opcua_peer) with 2 000 Double variables at 1 s; every
         second 10 % of them change.
A scale N multiplies the PLCs and the servers (N x 20 PLCs, N servers of 2 000 variables);
--plcs-per-process puts several PLCs into one node-snap7 process (one S7 server per port).

Every contender polls the same peers and publishes each change to the same mosquitto broker; a
subscriber counts what arrives. After the warm-up the contender's processor time (user and
system, all threads) and resident memory are sampled over --seconds, and so are the peers'.
The contenders take turns, --rounds times per scenario, and each round prints the ratio of the
gateway's processor time to Node-RED's.

A contender is a class with `name`, `available()` (empty when it can run, else why not) and
`start(scenario, peers, broker, workdir)` giving a process; add one in `contenders()`. Node-RED 4
(node-red-contrib-s7, node-red-contrib-opcua) is one, installed by the benchmark itself with npm
into build/release/nodered-polled unless --nodered says another folder or none.
"""

import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
S7_PEERS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "s7_peers.js")
OPCUA_PEER = os.path.join(ROOT, "tests", "opcua_peer", "peer.js")
TICKS = os.sysconf("SC_CLK_TCK")
# Long enough for two poll cycles and the messages they publish.
DRAIN = 3.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_ports(count):
    """`count` different free ports: each socket stays bound until all are drawn."""
    socks = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            socks.append(s)
        return [s.getsockname()[1] for s in socks]
    finally:
        for s in socks:
            s.close()


def cpu_seconds(pid):
    """User and system time of a process, all its threads, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def wait_line(proc, want, timeout):
    """Reads the process's output until a line equal to `want`; False at its end or time-out."""
    result = {}

    def read():
        for line in proc.stdout:
            if line.strip() == want:
                result["ok"] = True
                return

    t = threading.Thread(target=read, daemon=True)
    t.start()
    t.join(timeout)
    return result.get("ok", False)


def stop(proc, wait=10):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(wait)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


# ---- Peers ----


class S7Peers:
    """`count` node-snap7 servers, each with DB1 of 4 096 bytes; 100 tags are DB1.DBW0 ... DBW198.
    `per_process` servers share one node process (bench/polled/s7_peers.js)."""

    tags = 100
    exact = True  # its changes stop while frozen

    def __init__(self, count, per_process=1):
        self.ports = free_ports(count)
        self.groups = [self.ports[i:i + per_process] for i in range(0, count, per_process)]
        self.procs = []
        self._stop = threading.Event()
        self._frozen = threading.Event()
        self._changer = None
        self.changes = 0

    def start(self):
        for group in self.groups:
            p = subprocess.Popen(["node", S7_PEERS] + [str(port) for port in group],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
            self.procs.append(p)
            if not wait_line(p, "ready", 60):
                raise RuntimeError(f"the S7 peers on ports {group} did not start")
        self._changer = threading.Thread(target=self._change, daemon=True)
        self._changer.start()

    def _change(self):
        """Every second the next tenth of each PLC's words take a new value; a word changes once
        in ten seconds, so no poll misses a change by seeing two at once."""
        tick = 0
        share = self.tags // 10
        while not self._stop.wait(1.0):
            if self._frozen.is_set():
                continue
            tick += 1
            first = (tick * share) % self.tags
            for p, group in zip(self.procs, self.groups):
                for k in range(len(group)):
                    for word in range(first, first + share):
                        p.stdin.write(f"set {k} {2 * word} {(tick * 7919 + word) & 0xFFFF:04x}\n")
                        self.changes += 1
                p.stdin.flush()
                # The peer acknowledges each set; its answers are read so its pipe never fills.
                for _ in range(share * len(group)):
                    p.stdout.readline()

    def freeze(self, frozen):
        """Stops or resumes the changes (a change under way finishes first)."""
        if frozen:
            self._frozen.set()
        else:
            self._frozen.clear()

    def pids(self):
        return [p.pid for p in self.procs]

    def stop(self):
        self._stop.set()
        if self._changer:
            self._changer.join(5)
        for p in self.procs:
            stop(p)


class OpcuaPeers:
    """`count` node-opcua servers, each with `variables` Doubles ns=1;s=Bench.<i>."""

    exact = False  # the servers change by themselves; their count is an estimate

    def __init__(self, count, variables, workdir):
        self.variables = variables
        self.ports = free_ports(count)
        self.workdir = workdir
        self.procs = []
        self.started = 0.0

    def freeze(self, frozen):
        """The servers change by themselves: their count of changes is an estimate."""

    @property
    def changes(self):
        """The changes the servers made so far: a tenth of their variables each second."""
        if not self.started:
            return 0
        return int(time.monotonic() - self.started) * len(self.procs) * self.variables // 10

    def start(self):
        env = dict(os.environ, PEER_BENCH_VARIABLES=str(self.variables), PEER_BENCH_CHANGE="0.1")
        for i, port in enumerate(self.ports):
            p = subprocess.Popen(["node", OPCUA_PEER, "server", os.path.join(self.workdir, f"ua{i}"),
                                  str(port)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True, env=env)
            self.procs.append(p)
            if not wait_line(p, "READY", 120):
                raise RuntimeError(f"the OPC UA peer on port {port} did not start")
        self.started = time.monotonic()

    def pids(self):
        return [p.pid for p in self.procs]

    def stop(self):
        for p in self.procs:
            if p.stdin:
                p.stdin.close()
            stop(p)


class Broker:
    def __init__(self, workdir):
        self.port = free_port()
        self.conf = os.path.join(workdir, "mosquitto.conf")
        with open(self.conf, "w") as f:
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\n")
        self.proc = None
        self.sub = None
        self.received = 0
        self._counting = False

    def start(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        deadline = time.time() + 10
        while time.time() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                break
            except OSError:
                time.sleep(0.05)
        self.sub = subprocess.Popen(["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port),
                                     "-t", "bench/#", "-q", "1"], stdout=subprocess.PIPE, text=True)
        threading.Thread(target=self._count, daemon=True).start()

    def _count(self):
        for _ in self.sub.stdout:
            if self._counting:
                self.received += 1

    def count_from_now(self):
        self.received = 0
        self._counting = True

    def stop(self):
        stop(self.sub)
        stop(self.proc)


# ---- Contenders ----


class Gateway:
    name = "gateway"

    def __init__(self, program):
        self.program = program

    def available(self):
        return "" if os.access(self.program, os.X_OK) else f"no gateway program at {self.program}"

    def start(self, scenario, peers, broker, workdir):
        devices, tags = [], []
        if scenario == "s7":
            for d, port in enumerate(peers.ports):
                devices.append({"id": f"d{d}", "name": f"PLC{d}", "enabled": True,
                                "protocol": "siemens-s7", "host": "127.0.0.1", "port": port,
                                "rack": 0, "slot": 2})
                for t in range(S7Peers.tags):
                    tags.append({"tagId": f"d{d}t{t}", "name": f"T{t}", "enabled": True,
                                 "dataType": "uint16", "pollIntervalMs": 1000,
                                 "source": {"deviceId": f"d{d}", "path": f"DB1.DBW{2 * t}"}})
        else:
            for d, port in enumerate(peers.ports):
                devices.append({"id": f"u{d}", "name": f"UA{d}", "enabled": True,
                                "protocol": "opcua-client", "host": "127.0.0.1", "port": port})
                for t in range(peers.variables):
                    tags.append({"tagId": f"u{d}t{t}", "name": f"V{t}", "enabled": True,
                                 "dataType": "float64", "pollIntervalMs": 1000,
                                 "source": {"deviceId": f"u{d}", "path": f"ns=1;s=Bench.{t}"}})
        project = {
            "format": "tarveloquin-gateway-project", "version": 1, "name": "Bench",
            "devices": devices, "tags": tags,
            "destinations": [{"id": "o1", "name": "Broker", "type": "mqtt", "enabled": True,
                              "config": {"brokerUrl": f"mqtt://127.0.0.1:{broker.port}",
                                         "clientId": "bench-gateway", "qos": 1}}],
            "routes": [{"id": "r1", "name": "All", "enabled": True, "destinationId": "o1",
                        "publishMode": "on-change", "payloadMode": "individual",
                        "topic": "bench/{device}/{tag}", "selector": {"all": True}}],
        }
        config = os.path.join(workdir, f"gateway-{scenario}.json")
        with open(config, "w") as f:
            json.dump(project, f)
        data = os.path.join(workdir, f"gateway-{scenario}-data")
        os.makedirs(data, exist_ok=True)
        out = open(os.path.join(workdir, f"gateway-{scenario}.out"), "w")
        return subprocess.Popen([self.program, "run", "--config", config, "--data-dir", data],
                                stdout=out, stderr=subprocess.STDOUT)


class NodeRed:
    """Node-RED 4 as a user would set it up instead of the gateway, installed from npm by the
    benchmark itself into `install_dir`: node-red-contrib-s7 with one "s7 endpoint" per PLC
    reading its 100 words each second (an "s7 in" node sending each changed variable), and
    node-red-contrib-opcua with one "OpcUa-Client" per server holding one subscription (1 s) on
    all its variables; both into one "mqtt out" node at QoS 1."""

    name = "Node-RED"
    packages = {"node-red": "^4.1.0", "node-red-contrib-s7": "^3.1.0",
                "node-red-contrib-opcua": "^0.2.0"}

    def __init__(self, install_dir):
        self.dir = install_dir
        self._why = None

    def red_script(self):
        return os.path.join(self.dir, "node_modules", "node-red", "red.js")

    def available(self):
        if self._why is None:
            self._why = self._install()
        return self._why

    def _install(self):
        if all(os.path.isdir(os.path.join(self.dir, "node_modules", p)) for p in self.packages):
            return ""
        if shutil.which("npm") is None:
            return "npm is not installed"
        os.makedirs(self.dir, exist_ok=True)
        with open(os.path.join(self.dir, "package.json"), "w") as f:
            json.dump({"name": "polled-nodered", "private": True,
                       "dependencies": self.packages}, f)
        print(f"installing Node-RED into {self.dir} ...", flush=True)
        log = os.path.join(self.dir, "npm.log")
        with open(log, "w") as out:
            rc = subprocess.call(["npm", "install", "--no-audit", "--no-fund", "--prefix", self.dir],
                                 stdout=out, stderr=subprocess.STDOUT, timeout=900)
        if rc != 0 or not os.path.exists(self.red_script()):
            return f"npm install failed ({rc}), see {log}"
        return ""

    @staticmethod
    def _s7_flow(peers):
        flow = []
        for d, port in enumerate(peers.ports):
            # The variable's name is the topic it is published under, so no node sits between.
            flow.append({"id": f"ep{d}", "type": "s7 endpoint", "transport": "iso-on-tcp",
                         "address": "127.0.0.1", "port": str(port), "rack": "0", "slot": "2",
                         "localtsaphi": "01", "localtsaplo": "00", "remotetsaphi": "01",
                         "remotetsaplo": "00", "connmode": "rack-slot", "adapter": "",
                         "busaddr": 2, "cycletime": 1000, "timeout": 2000, "name": f"PLC{d}",
                         "vartable": [{"name": f"bench/PLC{d}/T{t}", "addr": f"DB1,WORD{2 * t}"}
                                      for t in range(S7Peers.tags)]})
            flow.append({"id": f"in{d}", "type": "s7 in", "z": "tab", "x": 150, "y": 40 + 40 * d,
                         "endpoint": f"ep{d}", "mode": "all-split", "variable": "", "diff": True,
                         "name": f"PLC{d}", "wires": [["publish"]]})
        return flow

    @staticmethod
    def _opcua_flow(peers):
        flow = []
        items = json.dumps([{"nodeId": f"ns=1;s=Bench.{t}"} for t in range(peers.variables)])
        for d, port in enumerate(peers.ports):
            y = 40 + 40 * d
            flow.append({"id": f"uep{d}", "type": "OpcUa-Endpoint", "name": f"UA{d}",
                         "endpoint": f"opc.tcp://127.0.0.1:{port}", "secpol": "None",
                         "secmode": "None", "none": True, "login": False, "usercert": False,
                         "usercertificate": "", "userprivatekey": ""})
            # Once the session is up, one message names every variable: one subscription, one
            # group of monitored items.
            flow.append({"id": f"items{d}", "type": "inject", "z": "tab", "x": 100, "y": y,
                         "name": "", "props": [{"p": "payload"}, {"p": "topic", "vt": "str"}],
                         "repeat": "", "crontab": "", "once": True, "onceDelay": "3",
                         "topic": "multiple", "payload": items, "payloadType": "json",
                         "wires": [[f"client{d}"]]})
            flow.append({"id": f"client{d}", "type": "OpcUa-Client", "z": "tab", "x": 300, "y": y,
                         "endpoint": f"uep{d}", "action": "subscribe", "deadbandtype": "a",
                         "deadbandvalue": 1, "time": 1, "timeUnit": "s", "certificate": "n",
                         "localfile": "", "localkeyfile": "", "securitymode": "None",
                         "securitypolicy": "None", "useTransport": False, "maxChunkCount": 1,
                         "maxMessageSize": 8192, "receiveBufferSize": 8192,
                         "sendBufferSize": 8192, "setstatusandtime": False,
                         "keepsessionalive": False, "name": f"UA{d}", "applicationName": "",
                         "applicationUri": "", "wires": [[f"topic{d}"], [], []]})
            # The client sends each data value under its node's id, and first the subscription's
            # id, which is not a value.
            flow.append({"id": f"topic{d}", "type": "function", "z": "tab", "x": 500, "y": y,
                         "name": "topic and value", "outputs": 1, "wires": [["publish"]],
                         "func": "if (msg.topic === 'subscriptionId') return null;\n"
                                 f"msg.topic = 'bench/UA{d}/' + msg.topic;\n"
                                 "msg.payload = msg.payload.value.value;\nreturn msg;"})
        return flow

    def start(self, scenario, peers, broker, workdir):
        user = os.path.join(workdir, f"nodered-{scenario}")
        os.makedirs(user, exist_ok=True)
        flow = [{"id": "tab", "type": "tab", "label": "Bench"},
                {"id": "broker", "type": "mqtt-broker", "name": "Broker", "broker": "127.0.0.1",
                 "port": str(broker.port), "clientid": "bench-nodered", "autoConnect": True,
                 "usetls": False, "protocolVersion": "4", "keepalive": "60",
                 "cleansession": True},
                {"id": "publish", "type": "mqtt out", "z": "tab", "x": 700, "y": 40,
                 "name": "publish", "topic": "", "qos": "1", "retain": "false",
                 "broker": "broker", "wires": []}]
        flow += self._s7_flow(peers) if scenario == "s7" else self._opcua_flow(peers)
        with open(os.path.join(user, "flows.json"), "w") as f:
            json.dump(flow, f)
        with open(os.path.join(user, "settings.js"), "w") as f:
            f.write(f"""module.exports = {{
  uiHost: "127.0.0.1",
  uiPort: {free_port()},
  flowFile: "flows.json",
  credentialSecret: false,
  diagnostics: {{enabled: false}},
  telemetry: {{enabled: false}},
  logging: {{console: {{level: "info", metrics: false, audit: false}}}},
  functionGlobalContext: {{}},
}};
""")
        log = os.path.join(workdir, f"nodered-{scenario}.out")
        out = open(log, "w")
        proc = subprocess.Popen(["node", self.red_script(), "--userDir", user, "--settings",
                                 os.path.join(user, "settings.js")], stdout=out,
                                stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline and proc.poll() is None:
            with open(log) as f:
                if "Started flows" in f.read():
                    break
            time.sleep(0.2)
        return proc


# The contenders in the order they run; another one is added here.
def contenders(args):
    found = [Gateway(args.gateway)]
    if args.nodered != "none":
        found.append(NodeRed(args.nodered))
    return found


# ---- Measurement ----


def measure(pid, peer_pids, seconds):
    """CPU % of one core and resident MiB of `pid` (mean, and the most seen), and the peers' CPU %."""
    c0 = cpu_seconds(pid)
    p0 = sum(cpu_seconds(p) for p in peer_pids)
    t0 = time.monotonic()
    rss = []
    while time.monotonic() - t0 < seconds:
        time.sleep(1)
        rss.append(rss_mib(pid))
    took = time.monotonic() - t0
    cpu = 100 * (cpu_seconds(pid) - c0) / took
    peer = 100 * (sum(cpu_seconds(p) for p in peer_pids) - p0) / took
    return cpu, max(rss), peer


def run(scenario, scale, contender, args, workdir):
    broker = Broker(workdir)
    if scenario == "s7":
        peers = S7Peers(20 * scale, args.plcs_per_process)
    else:
        peers = OpcuaPeers(scale, 2000, workdir)
    try:
        broker.start()
        peers.start()
        proc = contender.start(scenario, peers, broker, workdir)
        time.sleep(args.warmup)
        if proc.poll() is not None:
            return {"error": f"{contender.name} ended with {proc.returncode} during the warm-up"}
        # Messages and changes are counted between two quiet moments (no change, every message
        # of the changes before delivered), so that they match when nothing is lost.
        peers.freeze(True)
        time.sleep(DRAIN)
        broker.count_from_now()
        changes0 = peers.changes
        peers.freeze(False)
        load0 = os.getloadavg()[0]
        cpu, rss, peer = measure(proc.pid, peers.pids(), args.seconds)
        load1 = os.getloadavg()[0]
        peers.freeze(True)
        time.sleep(DRAIN)
        # Read together: OPC UA servers go on changing, and the messages of their changes before
        # the count began stand for those still on their way now.
        received, changes = broker.received, peers.changes - changes0
        row = {"cpu": cpu, "rss": rss, "peer": peer, "received": received, "changes": changes,
               "exact": peers.exact, "load": (load0, load1)}
        stop(proc, 20)
        return row
    finally:
        peers.stop()
        broker.stop()


def lost(r):
    """Changes without a message; an estimate ("~") where the peers change by themselves."""
    missing = max(0, r["changes"] - r["received"])
    return str(missing) if r["exact"] else f"~{missing}"


def main():
    build = os.path.join(ROOT, "build", "release")
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--gateway", default=os.path.join(build, "src", "cmd", "gateway",
                                                      "tarveloquin-gateway"))
    ap.add_argument("--nodered", default=os.path.join(build, "nodered-polled"),
                    help="the folder Node-RED is installed into, or none")
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--warmup", type=float, default=10)
    ap.add_argument("--scales", default="1", help="e.g. 1,10: N x 20 PLCs, N servers")
    ap.add_argument("--nodered-scales", default="1", help="the scales Node-RED runs at")
    ap.add_argument("--rounds", type=int, default=2, help="contenders alternate this many times")
    ap.add_argument("--plcs-per-process", type=int, default=1,
                    help="S7 servers sharing one node-snap7 process")
    ap.add_argument("--scenarios", default="s7,opcua")
    ap.add_argument("--workdir", default="")
    args = ap.parse_args()
    for tool in ("node", "mosquitto", "mosquitto_sub"):
        if shutil.which(tool) is None:
            sys.exit(f"{tool} is not installed (scripts/setup.sh)")
    workdir = args.workdir or os.path.join("/tmp", f"polled-bench-{os.getpid()}")
    os.makedirs(workdir, exist_ok=True)
    scales = [int(x) for x in args.scales.split(",")]
    nodered_scales = {int(x) for x in args.nodered_scales.split(",") if x}
    cs = contenders(args)
    results = {}  # (scale, scenario, round, name) -> row
    for scale in scales:
        for scenario in args.scenarios.split(","):
            for rnd in range(args.rounds):
                for c in cs:
                    if c.name != "gateway" and scale not in nodered_scales:
                        continue
                    why = c.available()
                    if why:
                        results[(scale, scenario, rnd, c.name)] = {"error": why}
                        continue
                    print(f"x{scale} {scenario} round {rnd + 1}: {c.name} ...", flush=True)
                    r = run(scenario, scale, c, args, workdir)
                    results[(scale, scenario, rnd, c.name)] = r
                    if "error" not in r:
                        print(f"  CPU {r['cpu']:.1f} %, RSS {r['rss']:.0f} MiB, peers {r['peer']:.1f} %,"
                              f" {r['received']} messages for {r['changes']} changes,"
                              f" load {r['load'][0]:.1f}-{r['load'][1]:.1f}", flush=True)
    print(f"\n{args.seconds:.0f} s measured after {args.warmup:.0f} s; CPU in % of one core, RSS"
          " the most seen; lost = changes without a message (~: the OPC UA servers change by"
          " themselves, so their count is an estimate)")
    print("| scale | scenario | round | contender | CPU % | RSS MiB | peers' CPU % | messages | "
          "changes | lost | load average |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    for (scale, scenario, rnd, name), r in results.items():
        if "error" in r:
            print(f"| x{scale} | {scenario} | {rnd + 1} | {name} | {r['error']} | | | | | | |")
            continue
        print(f"| x{scale} | {scenario} | {rnd + 1} | {name} | {r['cpu']:.1f} | {r['rss']:.0f} | "
              f"{r['peer']:.1f} | {r['received']} | {r['changes']} | {lost(r)} | "
              f"{r['load'][0]:.1f}-{r['load'][1]:.1f} |")
    print("\nratios (target: CPU <= 0.5 of Node-RED, RSS < 64 MiB, nothing lost; xN within N x the"
          " x1 cost)")
    for scale in scales:
        for scenario in args.scenarios.split(","):
            for rnd in range(args.rounds):
                g = results.get((scale, scenario, rnd, "gateway"), {})
                n = results.get((scale, scenario, rnd, "Node-RED"), {})
                if "cpu" not in g:
                    continue
                line = f"x{scale} {scenario} round {rnd + 1}: gateway RSS {g['rss']:.0f} MiB" \
                       f" ({'met' if g['rss'] < 64 else 'NOT met'}), lost {lost(g)}"
                if "cpu" in n and n["cpu"] > 0:
                    ratio = g["cpu"] / n["cpu"]
                    line += f"; CPU gateway / Node-RED {g['cpu']:.1f} / {n['cpu']:.1f} = " \
                            f"{ratio:.2f} ({'met' if ratio <= 0.5 else 'NOT met'})"
                one = [results[k]["cpu"] for k in results
                       if k[0] == 1 and k[1] == scenario and k[3] == "gateway"
                       and "cpu" in results[k]]
                if scale != 1 and one:
                    base = sum(one) / len(one)
                    line += f"; x{scale} cost {g['cpu'] / base:.1f} x the x1 mean" \
                            f" ({'met' if g['cpu'] <= scale * base else 'NOT met'})"
                print(line)
    print(f"\nworking files in {workdir}")


if __name__ == "__main__":
    main()
