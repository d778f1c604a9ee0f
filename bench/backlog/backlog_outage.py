#!/usr/bin/python3
"""A destination down under load, and a kill -9 of the gateway with its backlog delivered.

The real gateway program polls a pymodbus server whose registers change every 100 ms and sends
every change to a reference broker (mosquitto, always up, no disk buffer) and to each destination
under test with its disk buffer on: mosquitto, an HTTP sink, PostgreSQL, MariaDB. Each destination
under test goes away for the outage while the load runs (the database servers are killed, the
HTTP sink answers 503, the relay in front of the broker cuts its links), then comes back; once the
backlog is delivered, the figures per destination: values the reference got, values missing at
the server (against every value the reference or any server got), what the gateway's log says it
dropped, values that arrived more than once, and the gateway's resident size before, at the end
of the outage and after the backlog drained.

With --kill, the servers go away once more after the backlog is delivered, the gateway is killed
with SIGKILL, started again on the same data folder and the servers come back: no server may get
again a value it already had.

    cmake --build build/release --target tarveloquin-gateway
    /usr/bin/python3 bench/backlog/backlog_outage.py --gateway build/release/src/cmd/gateway/... \\
        [--outage-seconds 600] [--tags 40] [--kinds mqtt,http,postgres,mysql] [--kill]
        [--max-size-mb 5] [--batch-size 200] [--replay-per-sec 2000]

Needs mosquitto, mosquitto_sub, psql, mysql, PostgreSQL 15 under /usr/lib/postgresql, mariadbd,
setpriv and pymodbus (Debian's python3-pymodbus). Runs as root (the database servers run as
"nobody"). Prints one line per destination and a JSON summary; exits 1 when a figure is off.
"""

import argparse
import collections
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

from pymodbus.datastore import (ModbusSequentialDataBlock, ModbusServerContext,
                                ModbusSlaveContext)
from pymodbus.server import StartTcpServer

POLL_MS = 100


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, timeout, every=0.2):
    end = time.time() + timeout
    while time.time() < end:
        if check():
            return True
        time.sleep(every)
    return check()


def rss_mib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024.0
    except OSError:
        pass
    return 0.0


def as_nobody(argv):
    return ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] + argv


# ---- the device ----

class Device:
    """A Modbus server whose first `tags` holding registers all take the step number every
    100 ms while the load runs."""

    def __init__(self, tags):
        self.tags = tags
        self.port = free_port()
        self.block = ModbusSequentialDataBlock(0, [0] * (tags + 1))
        self.context = ModbusServerContext(slaves=ModbusSlaveContext(hr=self.block), single=True)
        self.step = 0
        self.running = False
        threading.Thread(target=self._serve, daemon=True).start()
        threading.Thread(target=self._change, daemon=True).start()

    def _serve(self):
        StartTcpServer(context=self.context, address=("127.0.0.1", self.port))

    def _change(self):
        while True:
            time.sleep(POLL_MS / 1000.0)
            if self.running and self.step < 65000:
                self.step += 1
                # Address 0 is the first register here (pymodbus counts from 1 inside).
                self.block.setValues(1, [self.step] * self.tags)


# ---- the servers ----

class Broker:
    def __init__(self, work, name):
        self.port = free_port()
        self.dir = os.path.join(work, name)
        os.makedirs(self.dir)
        self.conf = os.path.join(self.dir, "mosquitto.conf")
        with open(self.conf, "w") as f:
            # Kept sessions survive a stop, so the counter's subscription waits for it.
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\n"
                    "max_queued_messages 0\nmax_inflight_messages 0\n"
                    f"persistence true\npersistence_location {self.dir}/\n")
        self.proc = None
        self.out = os.path.join(self.dir, "received.txt")
        self.sub = None

    def up(self):
        self.proc = subprocess.Popen(["mosquitto", "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_until(lambda: _connects(self.port), 10)
        if self.sub is None:
            # It connects again by itself after each stop of the broker.
            self.sub = subprocess.Popen(
                ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(self.port), "-t", "soak/#",
                 "-q", "1", "-c", "-i", f"counter-{self.port}", "-N", "-F", "%p\\n"],
                stdout=open(self.out, "a"), stderr=subprocess.DEVNULL)
            time.sleep(1)

    def down(self):
        self.proc.terminate()
        self.proc.wait()

    def values(self):
        with open(self.out) as f:
            return [parse_payload(line) for line in f if line.strip()]

    def stop(self):
        for p in (self.sub, self.proc):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait()


def _connects(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def parse_payload(text):
    try:
        j = json.loads(text)
        return (j.get("tag"), j.get("value"))
    except ValueError:
        return (None, None)


class Proxy:
    """A TCP relay to a broker that stays up: while down it cuts every link and refuses new ones,
    so the broker and the counting subscriber see no outage of their own."""

    def __init__(self, target_port):
        self.target = target_port
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.is_up = True
        self.links = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            conn, _ = self.listener.accept()
            if not self.is_up:
                conn.close()
                continue
            try:
                far = socket.create_connection(("127.0.0.1", self.target))
            except OSError:
                conn.close()
                continue
            with self.lock:
                self.links += [conn, far]
            for a, b in ((conn, far), (far, conn)):
                threading.Thread(target=self._pipe, args=(a, b), daemon=True).start()

    @staticmethod
    def _pipe(a, b):
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def up(self):
        self.is_up = True

    def down(self):
        self.is_up = False
        with self.lock:
            links, self.links = self.links, []
        for s in links:
            try:
                s.shutdown(socket.SHUT_RDWR)
                s.close()
            except OSError:
                pass


class RelayedBroker:
    """A broker the gateway reaches through a Proxy: its outage is the relay's."""

    def __init__(self, work, name):
        self.broker = Broker(work, name)
        self.proxy = None

    @property
    def port(self):
        return self.proxy.port

    def up(self):
        if self.proxy is None:
            self.broker.up()
            self.proxy = Proxy(self.broker.port)
        self.proxy.up()

    def down(self):
        self.proxy.down()

    def values(self):
        return self.broker.values()

    def stop(self):
        self.broker.stop()


class HttpSink:
    """Takes posted values (one object or an array) while up; answers 503 while down."""

    def __init__(self):
        self.port = free_port()
        self.got = []
        self.lock = threading.Lock()
        self.is_up = True
        sink = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                if not sink.is_up:
                    self.send_response(503)
                    self.end_headers()
                    return
                try:
                    doc = json.loads(body)
                except ValueError:
                    doc = []
                with sink.lock:
                    for v in doc if isinstance(doc, list) else [doc]:
                        sink.got.append((v.get("tag"), v.get("value")))
                self.send_response(204)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", self.port), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def up(self):
        self.is_up = True

    def down(self):
        self.is_up = False

    def values(self):
        with self.lock:
            return list(self.got)

    def stop(self):
        self.server.shutdown()


class Postgres:
    def __init__(self, work):
        self.port = free_port()
        self.dir = os.path.join(work, "pg")
        os.makedirs(self.dir)
        shutil.chown(self.dir, "nobody", "nogroup")
        bins = sorted(os.listdir("/usr/lib/postgresql"))
        self.bin = f"/usr/lib/postgresql/{bins[-1]}/bin"
        self.data = os.path.join(self.dir, "data")
        subprocess.run(as_nobody([f"{self.bin}/initdb", "-D", self.data, "-U", "postgres", "-A",
                                  "trust", "--no-sync"]), check=True, stdout=subprocess.DEVNULL)
        self.proc = None

    def up(self):
        self.proc = subprocess.Popen(
            as_nobody([f"{self.bin}/postgres", "-D", self.data, "-p", str(self.port), "-k",
                       self.dir, "-c", "listen_addresses=127.0.0.1", "-c", "fsync=off"]),
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: self._psql("SELECT 1") == "1", 30)

    def down(self):
        # Immediate: the server and its backends end at once, as in a crash.
        subprocess.run(as_nobody([f"{self.bin}/pg_ctl", "stop", "-D", self.data, "-m",
                                  "immediate"]), stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        self.proc.wait()

    def _psql(self, sql):
        r = subprocess.run(["psql", "-h", "127.0.0.1", "-p", str(self.port), "-U", "postgres",
                            "-At", "-c", sql], capture_output=True, text=True)
        return r.stdout.strip()

    def values(self):
        out = self._psql("SELECT tag, value FROM tarveloquin_values")
        return [_row(line.split("|")) for line in out.splitlines() if line]

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.down()


class Mariadb:
    def __init__(self, work):
        self.port = free_port()
        self.dir = os.path.join(work, "my")
        os.makedirs(self.dir)
        shutil.chown(self.dir, "nobody", "nogroup")
        self.data = os.path.join(self.dir, "data")
        subprocess.run(["mariadb-install-db", "--no-defaults", "--user=nobody",
                        f"--datadir={self.data}", "--auth-root-authentication-method=normal",
                        "--skip-test-db"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        self.proc = None
        self.created = False

    def up(self):
        self.proc = subprocess.Popen(
            ["/usr/sbin/mariadbd", "--no-defaults", "--user=nobody", f"--datadir={self.data}",
             f"--port={self.port}", "--bind-address=127.0.0.1",
             f"--socket={self.dir}/mysqld.sock", f"--pid-file={self.dir}/mysqld.pid",
             # Each commit is written before it is answered, so a kill of the server keeps it.
             "--skip-log-bin", "--innodb-flush-log-at-trx-commit=2"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: self._sql("SELECT 1") == "1", 60)
        if not self.created:
            self._sql("CREATE DATABASE IF NOT EXISTS plant")
            self.created = True

    def down(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def _sql(self, sql):
        r = subprocess.run(["mysql", "-h", "127.0.0.1", "-P", str(self.port), "-u", "root",
                            "--protocol=TCP", "-N", "-B", "-e", sql], capture_output=True,
                           text=True)
        return r.stdout.strip()

    def values(self):
        out = self._sql("SELECT tag, value FROM plant.tarveloquin_values")
        return [_row(line.split("\t")) for line in out.splitlines() if line]

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.down()


def _row(cols):
    try:
        return (cols[0], int(float(cols[1])))
    except (IndexError, ValueError):
        return (None, None)


# ---- the gateway ----

def design(device_port, ref_port, dests, args):
    tags = [{"tagId": f"t{a}", "name": f"T{a:03}", "enabled": True, "dataType": "uint16",
             "byteOrder": "ABCD", "pollIntervalMs": POLL_MS,
             "source": {"deviceId": "d1", "registerType": "holding", "address": a, "quantity": 1}}
            for a in range(args.tags)]
    buffer = {"enabled": True, "maxSizeMb": args.max_size_mb, "maxRecords": 0,
              "maxAgeMinutes": 1440, "replayPerSec": args.replay_per_sec,
              "overflow": "drop-oldest"}
    destinations = [{"id": "ref", "name": "Reference", "type": "mqtt", "enabled": True,
                     "config": {"brokerUrl": f"mqtt://127.0.0.1:{ref_port}", "clientId": "ref",
                                "qos": 1},
                     "storeForward": {"enabled": False}}]
    for kind, server in dests.items():
        if kind == "mqtt":
            config = {"brokerUrl": f"mqtt://127.0.0.1:{server.port}", "clientId": "under-test",
                      "qos": 1}
            dtype = "mqtt"
        elif kind == "http":
            config = {"url": f"http://127.0.0.1:{server.port}/ingest", "method": "POST",
                      "batchSize": min(args.batch_size, 1000), "batchWaitMs": 100}
            dtype = "http"
        elif kind == "postgres":
            config = {"dialect": "postgres", "host": "127.0.0.1", "port": server.port,
                      "database": "postgres", "username": "postgres", "tls": "disable",
                      "table": "tarveloquin_values", "createTable": True,
                      "batchSize": args.batch_size, "batchWaitMs": 100}
            dtype = "sql"
        else:
            config = {"dialect": "mysql", "host": "127.0.0.1", "port": server.port,
                      "database": "plant", "username": "root", "tls": "disable",
                      "table": "tarveloquin_values", "createTable": True,
                      "batchSize": args.batch_size, "batchWaitMs": 100}
            dtype = "sql"
        destinations.append({"id": kind, "name": kind, "type": dtype, "enabled": True,
                             "config": config, "storeForward": buffer})
    routes = [{"id": f"r-{d['id']}", "name": f"to {d['id']}", "enabled": True,
               "destinationId": d["id"], "publishMode": "on-change", "payloadMode": "individual",
               "topic": "soak/{device}/{tag}", "selector": {"all": True}} for d in destinations]
    return {"format": "tarveloquin-gateway-project", "version": 1, "name": "Soak",
            "devices": [{"id": "d1", "name": "Press", "enabled": True, "protocol": "modbus-tcp",
                         "host": "127.0.0.1", "port": device_port, "unitId": 1,
                         "limits": {"maxBlockSize": 100, "timeoutMs": 1000}}],
            "tags": tags, "destinations": destinations, "routes": routes}


class Gateway:
    def __init__(self, program, work, project):
        self.program = program
        self.config = os.path.join(work, "project.json")
        self.data = os.path.join(work, "gateway-data")
        self.log = os.path.join(work, "gateway.out")
        with open(self.config, "w") as f:
            json.dump(project, f)
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([self.program, "run", "--config", self.config, "--data-dir",
                                      self.data], stdout=open(self.log, "a"),
                                     stderr=subprocess.STDOUT)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()

    def stop(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.kill()

    def output(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def dropped(self, name):
        """What the log says the destination dropped, summed over its lines."""
        total = 0
        for m in re.finditer(rf"destination {re.escape(name)}: (\d+) messages? dropped",
                             self.output()):
            total += int(m.group(1))
        return total


# ---- the run ----

def settle(servers, quiet=15, limit=3600):
    """Waits until no server has received anything for `quiet` seconds."""
    last = None
    still_since = time.time()
    told = time.time()
    end = time.time() + limit
    while time.time() < end:
        now = tuple(len(s.values()) for s in servers)
        if now != last:
            last = now
            still_since = time.time()
        elif time.time() - still_since >= quiet:
            return True
        if time.time() - told >= 30:
            print("  received so far:", ", ".join(str(n) for n in now), flush=True)
            told = time.time()
        time.sleep(1)
    return False


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--gateway", required=True)
    ap.add_argument("--outage-seconds", type=int, default=600)
    ap.add_argument("--tags", type=int, default=40)
    ap.add_argument("--kinds", default="mqtt,http,postgres,mysql")
    ap.add_argument("--kill", action="store_true")
    ap.add_argument("--max-size-mb", type=int, default=5)
    ap.add_argument("--batch-size", type=int, default=200)
    ap.add_argument("--replay-per-sec", type=int, default=2000)
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    args = ap.parse_args()

    # A stop by SIGTERM ends the servers as Ctrl-C does.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(2))
    work = tempfile.mkdtemp(prefix="tv-backlog-")
    os.chmod(work, 0o755)
    kinds = [k for k in args.kinds.split(",") if k]
    ref = Broker(work, "ref")
    dests = {}
    for k in kinds:
        dests[k] = {"mqtt": lambda: RelayedBroker(work, "dest"), "http": HttpSink,
                    "postgres": lambda: Postgres(work), "mysql": lambda: Mariadb(work)}[k]()
    device = Device(args.tags)
    gw = None
    failed = False
    try:
        ref.up()
        for s in dests.values():
            s.up()
        gw = Gateway(os.path.abspath(args.gateway), work, design(device.port, ref.port, dests, args))
        gw.start()
        device.running = True
        if not wait_until(lambda: len(ref.values()) >= args.tags and
                          all(len(s.values()) >= args.tags for s in dests.values()), 60):
            print("the first values did not arrive; see", gw.log)
            return 1
        time.sleep(5)
        rss = {"before": rss_mib(gw.proc.pid)}
        t0 = time.time()
        print("  received before:", len(ref.values()), ", ".join(
            f"{k} {len(v.values())}" for k, v in dests.items()), flush=True)
        for s in dests.values():
            s.down()
        print(f"outage of {args.outage_seconds} s under load ...", flush=True)
        time.sleep(args.outage_seconds)
        rss["outage end"] = rss_mib(gw.proc.pid)
        for s in dests.values():
            s.up()
        back = time.time()
        print("servers back; the backlog replays", flush=True)
        # The load goes on for a minute of the replay, then stops so the counts can settle.
        time.sleep(60)
        device.running = False
        settle([ref] + list(dests.values()))
        drained = time.time() - back
        rss["after drain"] = rss_mib(gw.proc.pid)
        time.sleep(30)
        rss["30 s later"] = rss_mib(gw.proc.pid)

        before_kill = {k: collections.Counter(s.values()) for k, s in dests.items()}
        if args.kill:
            print("delivered; servers down, kill -9 of the gateway, start again", flush=True)
            for s in dests.values():
                s.down()
            device.running = True
            time.sleep(5)
            gw.kill()
            gw.start()
            time.sleep(5)
            for s in dests.values():
                s.up()
            time.sleep(10)
            device.running = False
            settle([ref] + list(dests.values()))

        refset = set(v for v in ref.values() if v[0] is not None)
        # Every value someone got: the reference has no disk buffer, so a kill takes what it held
        # in memory, and a destination under test may then have dropped values the reference
        # never got.
        seen = set(refset)
        for s in dests.values():
            seen |= set(v for v in s.values() if v[0] is not None)
        summary = {"outageSeconds": args.outage_seconds, "tags": args.tags,
                   "steps": device.step, "referenceValues": len(refset),
                   "referenceDropped": gw.dropped("Reference"), "drainSeconds": round(drained),
                   "rssMiB": {k: round(v, 1) for k, v in rss.items()}, "destinations": {}}
        for k, s in dests.items():
            got = collections.Counter(v for v in s.values() if v[0] is not None)
            missing = len(seen - set(got))
            extra = len(set(got) - refset)
            repeats = sum(n - 1 for n in got.values() if n > 1)
            again = sum(1 for v, n in got.items() if n > before_kill[k].get(v, 0) > 0)
            dropped = gw.dropped(k)
            row = {"received": sum(got.values()), "missing": missing, "dropped": dropped,
                   "repeats": repeats, "notInReference": extra}
            if args.kill:
                row["receivedAgainAfterKill"] = again
            summary["destinations"][k] = row
            ok = missing == dropped and (args.kill or extra == 0) and again == 0
            failed |= not ok
            print(f"{k:9} received {row['received']:>8}  missing {missing:>7}  dropped "
                  f"{dropped:>7}  repeats {repeats:>5}" +
                  (f"  again after kill {again}" if args.kill else "") +
                  ("" if ok else "  <- off"))
        if summary["referenceDropped"]:
            print("the reference dropped values itself; the comparison is void")
            failed = True
        print(json.dumps(summary, indent=1))
        print(f"run took {time.time() - t0:.0f} s; work folder {work}")
    finally:
        if gw is not None:
            gw.stop()
        ref.stop()
        for s in dests.values():
            s.stop()
        if not args.keep and not failed:
            shutil.rmtree(work, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
