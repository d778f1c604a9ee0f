"""Writes from every outside path of a running gateway reach a Modbus device only as whole numbers
for its integer tags.

A gateway runs a design with one Modbus TCP device (pymodbus, logging_device.py, which prints each
write it takes) holding an uint16, an int16, an int32 and a float32 tag, all writable, routed to an
MQTT broker (mosquitto) that takes commands and to the gateway's OPC UA server. The same table of
values (whole, fractional, out of range; as a number and as a text) is written to every tag through
the management API, the local API, an MQTT command topic and node-opcua's client. For each write
the device's log must show exactly the registers of a whole, in-range value, or nothing at all:
no fraction rounded on its way, no refused write sent. The float tag takes the fraction as it is.
"""
import argparse
import json
import os
import queue
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../support"))
from scripted_test import fail, free_ports  # noqa: E402

PATHS = os.environ.get("WRITE_PATHS", "api local mqtt opcua").split()
HERE = os.path.dirname(os.path.abspath(__file__))
UA_PEER = os.path.join(HERE, "../opcua_peer")

# tag id -> (data type, first holding register, registers)
TAGS = {
    "u16": ("uint16", 0, 1),
    "i16": ("int16", 1, 1),
    "i32": ("int32", 2, 2),
    "f32": ("float32", 4, 2),
}
INTEGER = {"uint16": (0, 65535), "int16": (-32768, 32767), "int32": (-2**31, 2**31 - 1)}


def registers(data_type, value):
    """The holding registers (big-endian words, ABCD) a value of the type is written as."""
    if data_type == "uint16":
        return [value & 0xFFFF]
    if data_type == "int16":
        return [value & 0xFFFF]
    if data_type == "int32":
        v = value & 0xFFFFFFFF
        return [v >> 16, v & 0xFFFF]
    raw = struct.unpack(">HH", struct.pack(">f", value))
    return list(raw)


def expected(data_type, value):
    """The number the device must receive for a written value, or None where the gateway must
    refuse it and send nothing. Texts are the numbers they spell."""
    number = float(value) if isinstance(value, str) else value
    if data_type == "float32":
        return number
    lo, hi = INTEGER[data_type]
    if number != int(number) or not lo <= number <= hi:
        return None
    return int(number)


# The values written through every path: (as JSON, node-opcua's type for it).
VALUES = [
    (12, "Int32"),
    (12.0, "Double"),
    (12.5, "Double"),
    (-0.4, "Double"),
    (12.5, "Float"),
    ("12", "String"),
    ("12.5", "String"),
    (70000, "Int32"),
    (-1, "Int32"),
]


class Device:
    """logging_device.py, its write lines gathered as they come."""

    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", os.path.join(HERE, "logging_device.py")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())
        self.lines = []
        self.lock = threading.Lock()
        threading.Thread(target=self._gather, daemon=True).start()

    def _gather(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(line.split())

    def taken(self, wait_s=0.0):
        """The writes taken since the last call, as (first register, [registers]); waits up to
        wait_s for the first."""
        deadline = time.monotonic() + wait_s
        while time.monotonic() < deadline:
            with self.lock:
                if self.lines:
                    break
            time.sleep(0.02)
        time.sleep(0.05 if wait_s else 0)  # a write of two lines comes whole
        with self.lock:
            out, self.lines = self.lines, []
        return [(int(w[1]), [int(r) for r in w[2:]]) for w in out if w and w[0] == "write"]

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def wait_port(port, seconds=30):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def post(url, body):
    req = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def make_certificate(work):
    cert, key = os.path.join(work, "client-cert.pem"), os.path.join(work, "client-key.pem")
    r = subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
         "-days", "2", "-subj", "/CN=writer/O=Tarveloquin test",
         "-addext", "subjectAltName=URI:urn:test:node-opcua-client,IP:127.0.0.1,DNS:localhost",
         "-addext", "basicConstraints=critical,CA:FALSE",
         "-addext", "keyUsage=critical,digitalSignature,nonRepudiation,keyEncipherment,"
                    "dataEncipherment",
         "-addext", "extendedKeyUsage=serverAuth,clientAuth"], capture_output=True, text=True)
    if r.returncode != 0:
        fail(f"openssl: {r.stderr}")
    return cert, key


def design(device_port, mqtt_port, ua_port, local_port):
    tags = [{
        "tagId": tag, "name": tag, "enabled": True, "dataType": data_type, "byteOrder": "ABCD",
        "access": "rw", "pollIntervalMs": 1000,
        "source": {"deviceId": "plc", "registerType": "holding", "address": address,
                   "quantity": count},
    } for tag, (data_type, address, count) in TAGS.items()]
    return {
        "format": "tarveloquin-gateway-project", "version": 1, "id": "write-paths",
        "name": "Write paths",
        "devices": [{"id": "plc", "name": "Plant", "enabled": True, "protocol": "modbus-tcp",
                     "host": "127.0.0.1", "port": device_port, "unitId": 1,
                     "limits": {"timeoutMs": 1000}}],
        "tags": tags,
        "destinations": [
            {"id": "broker", "name": "Broker", "type": "mqtt", "enabled": True,
             "config": {"brokerUrl": f"mqtt://127.0.0.1:{mqtt_port}", "clientId": "write-paths",
                        "qos": 1, "baseTopic": "wp", "commands": True}},
            {"id": "ua", "name": "UA", "type": "opcua", "enabled": True,
             "config": {"host": "127.0.0.1", "port": ua_port, "security": "encrypted"}},
        ],
        "routes": [
            {"id": "to-broker", "name": "to broker", "enabled": True, "destinationId": "broker",
             "publishMode": "on-change", "payloadMode": "individual", "topic": "wp/{device}/{tag}",
             "selector": {"all": True}},
            {"id": "to-ua", "name": "to ua", "enabled": True, "destinationId": "ua",
             "publishMode": "on-change", "payloadMode": "individual", "topic": "{device}/{tag}",
             "selector": {"all": True}},
        ],
        "localApi": {"http": {"listen": f"127.0.0.1:{local_port}", "writeDevices": ["plc"]}},
    }


class Paths:
    """One write through each outside path; each returns when the gateway has answered it."""

    def __init__(self, work, listen, local_port, mqtt_port, ua_port, cert, key):
        self.work, self.listen, self.local_port = work, listen, local_port
        self.mqtt_port, self.ua_port, self.cert, self.key = mqtt_port, ua_port, cert, key
        self.ua = None
        self.results = None
        self.replies = None

    def api(self, tag, value, _ua_type):
        status, body = post(f"http://127.0.0.1:{self.listen}/api/tags/{tag}/write",
                            {"value": value})
        return f"{status} {body.strip()}"

    def local(self, tag, value, _ua_type):
        status, body = post(f"http://127.0.0.1:{self.local_port}/v1/write",
                            {"device": "Plant", "tag": tag, "value": value})
        return f"{status} {body.strip()}"

    def _publish(self, topic, payload):
        subprocess.run(["mosquitto_pub", "-p", str(self.mqtt_port), "-t", topic, "-q", "1",
                        "-m", payload], check=True, timeout=30)

    def _reply(self, topic, seconds):
        """The payload of the next message on topic, or None after seconds."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                line = self.replies.get(timeout=left)
            except queue.Empty:
                return None
            if line is None:
                fail("mosquitto_sub ended")
            if line.startswith(topic + " "):
                return line[len(topic) + 1:].strip()

    def mqtt(self, tag, value, _ua_type):
        topic = f"wp/tarveloquin/write/Plant/{tag}"
        if self.results is None:
            # One subscription to every reply, in place before the first command: a probe on a
            # topic no command matches comes back once the broker holds it.
            self.results = subprocess.Popen(
                ["mosquitto_sub", "-p", str(self.mqtt_port), "-t", "wp/tarveloquin/write/#",
                 "-v", "-q", "1"], stdout=subprocess.PIPE, text=True)
            self.replies = queue.Queue()

            def gather():
                for line in self.results.stdout:
                    self.replies.put(line)
                self.replies.put(None)
            threading.Thread(target=gather, daemon=True).start()
            probe = "wp/tarveloquin/write/probe"
            for _ in range(60):
                self._publish(probe, "1")
                if self._reply(probe, 1) is not None:
                    break
            else:
                fail("mosquitto_sub never took its subscription")
        self._publish(topic, json.dumps({"value": value}))
        answer = self._reply(topic + "/result", 30)
        if answer is None:
            fail(f"no reply on {topic}/result within 30 s")
        return answer

    def opcua(self, tag, value, ua_type):
        if self.ua is None:
            # One session for every write: node-opcua takes seconds to load.
            self.ua = subprocess.Popen(
                ["node", os.path.join(UA_PEER, "write_client.js"), self.work,
                 f"opc.tcp://127.0.0.1:{self.ua_port}", self.cert, self.key],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            self._ua_line("ready")
        self.ua.stdin.write(json.dumps({"nodeId": f"ns=1;s=Plant.{tag}", "dataType": ua_type,
                                        "value": value}) + "\n")
        self.ua.stdin.flush()
        return self._ua_line("= ")[2:]

    def _ua_line(self, start):
        for line in self.ua.stdout:
            if line.startswith(start):
                return line.strip()
        fail(f"node-opcua's client ended (status {self.ua.wait(timeout=10)})")

    def close(self):
        if self.results is not None:
            self.results.terminate()
            self.results.wait(timeout=10)
        if self.ua is not None:
            self.ua.stdin.close()
            self.ua.wait(timeout=30)


def accepted(path_name, answer):
    """Whether a path's answer tells its client the write was done."""
    if path_name == "opcua":
        return answer == "Good"
    if path_name == "mqtt":
        body = answer
    else:
        status, _, body = answer.partition(" ")
        if status != "200":
            return False
    try:
        reply = json.loads(body)
    except ValueError:
        return False
    if path_name == "local":
        return reply.get("ok") is True and all(r.get("ok") is True
                                               for r in reply.get("results", []))
    return reply.get("ok", True) is True and "error" not in reply


def wait_connected(listen, seconds=60):
    """Until the device reads and both destinations are connected."""
    deadline = time.monotonic() + seconds
    detail = ""
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{listen}/api/health", timeout=5) as r:
                checks = json.load(r).get("checks", [])
            detail = {c.get("name"): c.get("detail", "") for c in checks}
            if detail.get("destinations", "").startswith("2 destinations connected"):
                return
        except OSError:
            pass
        time.sleep(0.3)
    fail(f"the gateway did not connect both destinations: {detail}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", required=True)
    args = parser.parse_args()
    for tool in ("mosquitto_sub", "mosquitto_pub", "node", "openssl"):
        if not shutil.which(tool):
            fail(f"{tool} is needed (scripts/setup.sh installs it)")

    work = tempfile.mkdtemp(prefix="write-paths-test.")
    mqtt_port, listen, ua_port, local_port = free_ports(4)
    broker = subprocess.Popen(["/usr/sbin/mosquitto", "-p", str(mqtt_port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    device = Device()
    gateway = None
    try:
        cert, key = make_certificate(work)
        trusted = os.path.join(work, "data", "pki", "opcua", "trusted")
        os.makedirs(trusted)
        shutil.copy(cert, os.path.join(trusted, "writer.pem"))
        path = os.path.join(work, "design.json")
        with open(path, "w") as f:
            json.dump(design(device.port, mqtt_port, ua_port, local_port), f)
        if not wait_port(mqtt_port):
            fail("mosquitto did not start")
        gateway = subprocess.Popen(
            [args.gateway, "run", "--data-dir", os.path.join(work, "data"), "--listen",
             f"127.0.0.1:{listen}", "--config", path],
            stdout=open(os.path.join(work, "gateway.log"), "w"), stderr=subprocess.STDOUT)
        if not wait_port(listen):
            fail("the gateway serves no management API")
        wait_connected(listen)
        device.taken()

        paths = Paths(work, listen, local_port, mqtt_port, ua_port, cert, key)
        faults = []
        refused_before = "nothing"
        for path_name in PATHS:
            write = getattr(paths, path_name)
            for tag, (data_type, address, count) in TAGS.items():
                for value, ua_type in VALUES:
                    answer = write(tag, value, ua_type)
                    want = expected(data_type, value)
                    case = f"{path_name} {tag} ({data_type}) <- {value!r} as {ua_type}"
                    if accepted(path_name, answer) != (want is not None):
                        faults.append(f"{case}: the answer says "
                                      f"{'done' if want is None else 'refused'}: {answer}")
                    if want is None:
                        print(f"refused: {case}: {answer[:120]}")
                        # Writes to a device go one after another: a refused write the gateway
                        # sent anyway shows before the next accepted one, and is caught there.
                        refused_before = case
                        if ("12.5" in repr(value) or "-0.4" in repr(value)) and \
                                path_name != "opcua" and "whole number" not in answer:
                            faults.append(f"{case}: the answer does not say why: {answer}")
                        continue
                    taken = device.taken(wait_s=10)
                    if taken != [(address, registers(data_type, want))]:
                        faults.append(f"{case}: the device should take "
                                      f"{registers(data_type, want)} at {address}, took {taken} "
                                      f"(answer: {answer}; refused before it: {refused_before})")
                    refused_before = "nothing"
                    print(f"ok: {case}: {answer[:120]}")
        # The last writes were refused: nothing may follow them.
        if taken := device.taken(wait_s=1):
            faults.append(f"refused writes reached the device: {taken}")
        paths.close()
        if faults:
            fail("\n  ".join([f"{len(faults)} writes were wrong:"] + faults))
        print("ok: every path sends whole numbers only to the integer tags")
    finally:
        if gateway:
            gateway.send_signal(signal.SIGTERM)
            try:
                gateway.wait(timeout=30)
            except subprocess.TimeoutExpired:
                gateway.kill()
        device.stop()
        broker.terminate()
        broker.wait(timeout=10)
        if os.environ.get("KEEP_WORK"):
            print(f"work folder kept: {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
