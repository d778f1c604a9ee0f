"""The configuration UI in a real browser against a running gateway with the first-run design.

Starts the first-run example's simulated mixer (pymodbus) and an MQTT broker (mosquitto), a
gateway built with the UI carried in it, imports and deploys the first-run design through the
API, and then drives Debian's chromium (drive.js, puppeteer-core) through the views:
  - every view loads without a console error, and a screenshot of each is kept;
  - the header's counters are those of GET /api/runtime;
  - live values move in the monitor; an alarm is acknowledged from the alarms view;
  - the traffic capture goes on and off; a register scan and test reads of the mixer;
  - a device made through the devices view validates and deploys from the deploy view;
  - the wizard takes a second simulated device from discovery to values at the broker;
  - a viewer on the local network reaches no action that changes anything.
With --suite edits it drives the design views' safeguards instead (edit_steps.js): unsaved edits
are not lost on leaving a view (a link, Back), no identifier is taken twice (a restored backup
included), a project stored with two devices of one identifier can be mended, a running design of
another project is not replaced unasked, errors show on their fields and rows, also when reached
from the deploy view's check; and a second gateway, started with the design file and --listen,
names its design as the file's and says so when a deploy replaces it. With --suite links: a
finding's link opens the very record it names where two share an identifier, a good save clears
the refusal before it, and an address naming no project opens none (the edits are walked in two
parts so that each stays well inside its time on a busy machine).
The design's copy names the test's ports, makes its alarm wait for acknowledgement and keeps a
trend of three tags, so that the alarms and trends views have something to show.
Exits 77 (skipped) when a tool is missing or the gateway was built without the UI.
"""
import argparse
import json
import os
import pwd
import shutil
import sqlite3
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../support"))
from scripted_test import fail, free_ports  # noqa: E402

SKIP = 77
PYTHON = "/usr/bin/python3"  # Debian's, where scripts/setup.sh installed pymodbus


def skip(message):
    print(f"SKIP: {message}")
    sys.exit(SKIP)


def lan_address():
    """An IPv4 address of this machine that is not loopback, or None: the browser that stands for
    a machine on the local network reaches the gateway there."""
    for probe in ("192.0.2.1", "10.255.255.255", "172.31.255.255", "192.168.255.255"):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.connect((probe, 9))  # no datagram is sent: this only picks the route's address
            address = s.getsockname()[0]
        except OSError:
            continue
        finally:
            s.close()
        if address and not address.startswith("127.") and address != "0.0.0.0":
            return address
    return None


def wait_for(what, check, seconds):
    deadline = time.monotonic() + seconds
    last = None
    while time.monotonic() < deadline:
        try:
            last = check()
            if last:
                return last
        except OSError as e:
            last = e
        time.sleep(0.1)
    fail(f"{what} within {seconds} s (last: {last})")


def listening(port):
    with socket.create_connection(("127.0.0.1", port), timeout=0.5):
        return True


def http(method, url, body=None):
    data = body if isinstance(body, (bytes, type(None))) else json.dumps(body).encode()
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(req, timeout=15) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


class Processes:
    """Everything the test started, stopped in reverse order."""

    def __init__(self, work):
        self.work = work
        self.started = []

    def start(self, name, argv, **popen):
        log = open(os.path.join(self.work, name + ".log"), "w")
        proc = subprocess.Popen(argv, stdout=log, stderr=subprocess.STDOUT, **popen)
        self.started.append((name, proc))
        return proc

    def log(self, name):
        try:
            return open(os.path.join(self.work, name + ".log"), encoding="utf-8", errors="replace").read()
        except OSError:
            return ""

    def stop_all(self):
        for _, proc in reversed(self.started):
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
        for name, proc in reversed(self.started):
            try:
                proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
                print(f"{name} did not stop on SIGTERM within 15 s", file=sys.stderr)


def design_copy(source, modbus, mqtt):
    design = json.load(open(os.path.join(source, "examples/first-run/mixer.json"), encoding="utf-8"))
    design["devices"][0]["port"] = modbus
    design["destinations"][0]["config"]["brokerUrl"] = f"mqtt://127.0.0.1:{mqtt}"
    for alarm in design["alarms"]:
        alarm["requireAck"] = True
    for tag in design["tags"]:
        if tag["tagId"] in ("temperature", "level", "speed"):
            tag["trend"] = True
    return json.dumps(design).encode()


def start_design_file_gateway(procs, args, work, mixer, mqtt, port):
    """A gateway run with the design file and --listen (the UI and the API serve), with that
    design's project also saved in its database for the deploy view; answers its URL."""
    design = os.path.join(work, "design.json")
    with open(design, "wb") as f:
        f.write(design_copy(args.source, mixer, mqtt))
    procs.start("design-gateway", [args.gateway, "run", "--config", design, "--data-dir",
                                   os.path.join(work, "design-data"), "--listen", f"127.0.0.1:{port}"])
    wait_for(f"the design-file gateway listens on {port}", lambda: listening(port), 20)
    base = f"http://127.0.0.1:{port}"
    status, body = http("POST", base + "/api/projects/import", design_copy(args.source, mixer, mqtt))
    if status != 200:
        fail(f"import into the design-file gateway: {status} {body}")
    return base


def store_old_projects(data_dir):
    """Projects as a gateway that did not hold identifiers unique stored them, written into the
    gateway's database beside it: two with two devices "pump" (Pump, Pump 2) and a tag on that
    identifier, a third whose destination has the identifier of its device Pump, and a fourth with
    two tags "current" (Current, Current2); their ids."""
    ids = []
    db = sqlite3.connect(os.path.join(data_dir, "gateway.db"), timeout=10)
    try:
        for n in (1, 2):
            pid = f"old-plant-{n}"
            device = {"name": "Pump", "protocol": "modbus-tcp", "enabled": False, "host": "127.0.0.1",
                      "port": 1502, "unitId": 1}
            project = {
                "format": "tarveloquin-gateway-project", "version": 1, "id": pid,
                "name": f"Old plant {n}", "description": "",
                "createdAt": "2026-01-02T03:04:05Z", "updatedAt": "2026-01-02T03:04:05Z",
                "devices": [dict(device, id="pump"), dict(device, id="pump", name="Pump 2")],
                "pollGroups": [], "destinations": [], "converters": None, "routes": [], "alarms": [],
                "tags": [{"tagId": "flow", "name": "Flow", "enabled": False, "dataType": "uint16",
                          "source": {"deviceId": "pump", "registerType": "holding", "address": 0,
                                     "quantity": 1}}],
                "settings": {"staleAfterIntervals": 3, "trafficDiagnostics": True, "logLevel": "info"},
            }
            db.execute("INSERT INTO projects (id, name, updated_at, data) VALUES (?, ?, ?, ?)",
                       (pid, project["name"], 0, json.dumps(project)))
            ids.append(pid)
        # Two tags of one identifier, Current and then Current2.
        four = dict(project, id="old-plant-4", name="Old plant 4", devices=project["devices"][:1])
        four["tags"] = [dict(project["tags"][0], tagId="current", name=name) for name in ("Current", "Current2")]
        db.execute("INSERT INTO projects (id, name, updated_at, data) VALUES (?, ?, ?, ?)",
                   (four["id"], four["name"], 0, json.dumps(four)))
        # A destination that took the identifier of the device before it.
        project["id"], project["name"] = "old-plant-3", "Old plant 3"
        project["devices"] = project["devices"][:1]
        project["destinations"] = [{"id": "pump", "name": "Line broker", "type": "mqtt",
                                    "enabled": False,
                                    "config": {"brokerUrl": "mqtt://127.0.0.1:1883"}}]
        db.execute("INSERT INTO projects (id, name, updated_at, data) VALUES (?, ?, ?, ?)",
                   (project["id"], project["name"], 0, json.dumps(project)))
        ids.append(project["id"])
        ids.append(four["id"])
        db.commit()
    finally:
        db.close()
    return ids


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--shots", required=True)
    parser.add_argument("--suite", choices=("views", "edits", "links"), default="views")
    args = parser.parse_args()
    args.source = os.path.abspath(args.source)
    args.shots = os.path.abspath(args.shots)
    peer = os.path.join(args.source, "tests/ui_page_peer")

    if not shutil.which("node"):
        skip("node is not installed (scripts/setup.sh)")
    if not os.path.exists(os.environ.get("CHROMIUM", "/usr/bin/chromium")):
        skip("chromium is not installed (scripts/setup.sh)")
    if not os.path.isdir(os.path.join(peer, "node_modules/puppeteer-core")):
        skip("puppeteer-core is not installed in tests/ui_page_peer (scripts/setup.sh)")
    if not os.path.exists("/usr/sbin/mosquitto") or not shutil.which("mosquitto_sub"):
        skip("mosquitto and mosquitto-clients are not installed (scripts/setup.sh)")
    if subprocess.run([PYTHON, "-c", "import pymodbus"], capture_output=True).returncode != 0:
        skip(f"pymodbus is not installed for {PYTHON} (scripts/setup.sh)")

    work = tempfile.mkdtemp(prefix="ui-page-test.")
    procs = Processes(work)
    started = time.monotonic()
    try:
        mixer, wizard_device, mqtt, listen, design_listen = free_ports(5)
        lan = lan_address()
        device = os.path.join(args.source, "examples/first-run/device.py")
        procs.start("mixer", [PYTHON, device, "--port", str(mixer)])
        procs.start("wizard-device", [PYTHON, device, "--port", str(wizard_device)])
        with open(os.path.join(work, "mosquitto.conf"), "w") as f:
            # As the user who runs the test: mosquitto started as root would switch to its own.
            f.write(f"user {pwd.getpwuid(os.getuid()).pw_name}\nallow_anonymous true\n"
                    f"listener {mqtt} 127.0.0.1\n")
        procs.start("broker", ["/usr/sbin/mosquitto", "-c", os.path.join(work, "mosquitto.conf")])
        # The gateway listens on every address, so that the browser standing for a machine on
        # the local network reaches it too; on loopback it answers its administrator.
        words = ["run", "--data-dir", os.path.join(work, "data")]
        words += ["--lan", "--listen", f"0.0.0.0:{listen}"] if lan else ["--listen", f"127.0.0.1:{listen}"]
        gateway = procs.start("gateway", [args.gateway, *words])
        for name, port in (("mixer", mixer), ("wizard device", wizard_device), ("broker", mqtt),
                           ("gateway", listen)):
            wait_for(f"the {name} listens on {port}", lambda p=port: listening(p), 20)
        base = f"http://127.0.0.1:{listen}"

        status, page = http("GET", base + "/")
        if status == 200 and '"not embedded in this build"' in page:
            skip("the gateway was built without the UI: run scripts/build_ui.sh, then configure "
                 "and build again")
        if status != 200 or "<html" not in page:
            fail(f"GET / answered {status}: {page[:300]}")

        procs.start("broker-messages",
                                 ["mosquitto_sub", "-h", "127.0.0.1", "-p", str(mqtt), "-v", "-t", "#"])

        status, body = http("POST", base + "/api/projects/import", design_copy(args.source, mixer, mqtt))
        if status != 200:
            fail(f"import of the first-run design: {status} {body}")
        project = json.loads(body)["id"]
        status, body = http("POST", f"{base}/api/projects/{project}/deploy")
        if status != 200:
            fail(f"deploy of the first-run design: {status} {body}")
        wait_for("values of the mixer", lambda: len(json.loads(http("GET", base + "/api/live")[1])) >= 5, 20)
        print(f"ok: the first-run design runs ({time.monotonic() - started:.1f} s)")

        os.makedirs(args.shots, exist_ok=True)
        for old in os.listdir(args.shots):
            if old.endswith(".png"):
                os.remove(os.path.join(args.shots, old))
        env = dict(os.environ, UI_URL=base, LAN_URL=f"http://{lan}:{listen}" if lan else "",
                   WIZARD_PORT=str(wizard_device), MQTT_PORT=str(mqtt), PROJECT_ID=project,
                   DESIGN_NAME=json.loads(design_copy(args.source, mixer, mqtt))["name"])
        # The wizard deploys a project of its own: it comes last.
        steps = ["views", "header", "monitor", "alarms", "traffic", "scan", "logs", "test",
                 "trends", "viewer", "device", "wizard"]
        if args.suite == "edits":
            env["DESIGN_URL"] = start_design_file_gateway(procs, args, work, mixer, mqtt, design_listen)
            steps = ["unsaved", "back", "ids", "mend", "replace", "check", "checklink", "idle",
                     "designfile"]
        elif args.suite == "links":
            steps = ["clashlink", "banner", "nope"]
        if args.suite in ("edits", "links"):
            env["OLD_PROJECTS"] = ",".join(store_old_projects(os.path.join(work, "data")))
        drive = subprocess.run(["node", os.path.join(peer, "drive.js"), args.shots, *steps],
                               cwd=peer, env=env, capture_output=True, text=True, timeout=200)
        print(drive.stdout, end="")
        if drive.returncode != 0:
            fail(f"the browser's steps failed (screenshots in {args.shots})\n{drive.stderr[-3000:]}"
                 f"\ngateway log:\n{procs.log('gateway')[-3000:]}")
        if gateway.poll() is not None:
            fail(f"the gateway stopped: {procs.log('gateway')[-2000:]}")

        # The wizard's device publishes at the broker: its topic is on the wizard's ok line.
        topic = next((line.split("topic=", 1)[1].strip() for line in drive.stdout.splitlines()
                      if line.startswith("ok wizard") and "topic=" in line), None)
        if topic:
            def published():
                return [line for line in procs.log("broker-messages").splitlines()
                        if line.startswith(topic)]
            seen = wait_for(f"values of the wizard's device at the broker under {topic}", published, 20)
            print(f"ok: the broker has {len(seen)} message(s) of the wizard's device: {seen[0][:120]}")
        print(f"ok: all steps in {time.monotonic() - started:.1f} s; screenshots in {args.shots}")
    finally:
        procs.stop_all()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
