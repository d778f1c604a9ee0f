"""Runs the README's first run as a newcomer would, with free ports instead of the defaults.

1. The example design validates clean, and names the ports run.sh uses by default.
2. examples/first-run/run.sh shows changing values at the broker, the first change soon after
   the start; told to stop, it leaves nothing running.
3. A port taken by another program or a gateway that gives up ends run.sh at once with a message.
4. Then the README's later sections in order, against the one device and broker of
   `run.sh --peers`: the own-design lines run as written (with this test's program, folder and
   ports) and the design's destination connects; stopped as the README says, the management API
   block runs line by line, each answering with the text of its "# answers:" line, the last one
   the health's "destinations connected".
"""
import argparse
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../support"))
from scripted_test import fail, free_ports  # noqa: E402

# The first change must reach the broker this soon after the script starts. A user's release
# build shows it in a few seconds; the sanitizer build on a loaded machine gets some slack.
FIRST_CHANGE_WITHIN_S = 20


def wait_port(port, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def group_gone(pgid, seconds=20):
    """Waits until no process of the group pgid is left; kills what is left and says False."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            os.killpg(pgid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.1)
    try:
        os.killpg(pgid, signal.SIGKILL)
    except ProcessLookupError:
        return True
    return False


def start_script(args, env, *words, **popen):
    """Starts run.sh in a session of its own, Ctrl-C reaching it as it would from a terminal."""
    return subprocess.Popen([os.path.join(args.source, "examples/first-run/run.sh"), *words],
                            cwd=args.source, env=env, start_new_session=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL),
                            **popen)


def stop_script(proc, sig, to_group):
    """Sends sig to run.sh alone or, like Ctrl-C, to its whole group; then run.sh must end and
    leave none of the processes it started behind."""
    try:
        if to_group:
            os.killpg(proc.pid, sig)
        else:
            proc.send_signal(sig)
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
        fail(f"run.sh did not stop within 30 s of {signal.Signals(sig).name}")
    finally:
        left = not group_gone(proc.pid)
    if left:
        fail(f"run.sh left processes behind after {signal.Signals(sig).name}")
    if proc.returncode != 0:
        fail(f"run.sh ended with {proc.returncode} on {signal.Signals(sig).name}")


def stop(proc):
    """Asks proc to stop; one that does not stop in time is killed and fails the test."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            fail(f"{proc.args[0]} did not stop on SIGTERM within 15 s")


def check_validate(args):
    design = os.path.join(args.source, "examples/first-run/mixer.json")
    r = subprocess.run([args.gateway, "validate", "--config", design], capture_output=True,
                       text=True, timeout=60)
    if r.returncode != 0 or "0 error(s), 0 warning(s)" not in r.stdout:
        fail(f"the example design does not validate clean: {r.stdout}{r.stderr}")


def check_default_ports(args):
    """The test moves the ports; a user's run takes the defaults, where the script's peers and the
    design (deployed as it is through the management API) must meet."""
    script = open(os.path.join(args.source, "examples/first-run/run.sh"), encoding="utf-8").read()
    design = json.load(open(os.path.join(args.source, "examples/first-run/mixer.json"),
                            encoding="utf-8"))
    modbus = re.search(r"MODBUS_PORT=\$\{MODBUS_PORT:-(\d+)\}", script)
    mqtt = re.search(r"MQTT_PORT=\$\{MQTT_PORT:-(\d+)\}", script)
    if not modbus or not mqtt:
        fail("run.sh: no default MODBUS_PORT or MQTT_PORT")
    if design["devices"][0]["port"] != int(modbus.group(1)):
        fail(f"mixer.json's device port is not run.sh's default {modbus.group(1)}")
    broker = f"mqtt://127.0.0.1:{mqtt.group(1)}"
    if design["destinations"][0]["config"]["brokerUrl"] != broker:
        fail(f"mixer.json's broker is not run.sh's default {broker}")


def check_example_script(args, env):
    start = time.monotonic()
    proc = start_script(args, env, "--seconds", "60", stdout=subprocess.PIPE,
                        stderr=subprocess.STDOUT, text=True)
    seen = []
    lines = []
    changed_after = None
    try:
        for line in proc.stdout:
            lines.append(line)
            m = re.match(r"example/Mixer/Temperature (\{.*\})$", line.strip())
            if m:
                value = json.loads(m.group(1)).get("value")
                if value not in seen:
                    seen.append(value)
                if len(seen) >= 2:
                    changed_after = time.monotonic() - start
                    break
            if time.monotonic() - start > FIRST_CHANGE_WITHIN_S:
                break
    finally:
        # The script alone is told to stop: it stops what it started.
        stop_script(proc, signal.SIGTERM, to_group=False)
    if changed_after is None or changed_after > FIRST_CHANGE_WITHIN_S:
        fail("run.sh showed no changing temperature within "
             f"{FIRST_CHANGE_WITHIN_S} s; its output:\n{''.join(lines)}")
    print(f"run.sh: the temperature changed at the broker {changed_after:.1f} s after the start")


def check_script_failures(args, env, work):
    """A piece that cannot start or stops ends the script at once, with a message, non-zero and
    with nothing left running, instead of showing nothing (or another program's values)."""
    late = os.path.join(work, "gateway-giving-up")
    with open(late, "w", encoding="utf-8") as f:
        f.write("#!/bin/sh\n# A gateway that gives up two seconds after its start.\n"
                "sleep 2\necho cannot go on >&2\nexit 3\n")
    os.chmod(late, 0o755)
    modbus, mqtt = int(env["MODBUS_PORT"]), int(env["MQTT_PORT"])
    cases = [
        # (what, port held by another program, environment, the message on stderr)
        ("the device's port is taken", modbus, {}, f"127.0.0.1:{modbus} is in use"),
        ("the broker's port is taken", mqtt, {}, f"127.0.0.1:{mqtt} is in use"),
        ("--peers and the broker's port is taken", mqtt, {"PEERS": "1"}, f"127.0.0.1:{mqtt} is in use"),
        ("the gateway gives up", None, {"GATEWAY": late}, "cannot go on"),
    ]
    for what, held, extra, message in cases:
        holder = None
        if held is not None:
            holder = socket.socket()
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("127.0.0.1", held))
            holder.listen()
        words = ["--peers"] if extra.pop("PEERS", None) else []
        try:
            start = time.monotonic()
            proc = start_script(args, dict(env, **extra), *words, "--seconds", "60",
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                out, err = proc.communicate(timeout=40)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                out, err = proc.communicate()
            took = time.monotonic() - start
            left = not group_gone(proc.pid)
        finally:
            if holder is not None:
                holder.close()
        if proc.returncode == 0 or took >= 40 or message not in err:
            fail(f"run.sh, when {what}: ended with {proc.returncode} after {took:.1f} s\n"
                 f"  stdout: {out[-1000:]}\n  stderr: {err[-1000:]}")
        if left:
            fail(f"run.sh, when {what}: left processes behind")
        print(f"ok: run.sh stops at once with a message when {what} ({took:.1f} s)")


def readme_api_lines(source):
    text = open(os.path.join(source, "README.md"), encoding="utf-8").read()
    m = re.search(r"<!-- first-run-api[^>]*-->\s*```[a-z]*\n(.*?)```", text, re.S)
    if not m:
        fail("README.md has no first-run-api block")
    steps = []
    for line in m.group(1).splitlines():
        if line.startswith("# answers: "):
            if not steps:
                fail("an answers line before any command in the README block")
            steps[-1][1] = line[len("# answers: "):]
        elif line.strip():
            steps.append([line, None])
    for command, answer in steps:
        if answer is None:
            fail(f"README: no answers line after {command}")
    return steps


def design_copy(args, work, modbus, mqtt):
    """The example design with the test's ports for the device and the broker."""
    design = json.load(open(os.path.join(args.source, "examples/first-run/mixer.json"),
                            encoding="utf-8"))
    design["devices"][0]["port"] = modbus
    design["destinations"][0]["config"]["brokerUrl"] = f"mqtt://127.0.0.1:{mqtt}"
    copy = os.path.join(work, "mixer.json")
    json.dump(design, open(copy, "w", encoding="utf-8"))
    return copy


def destinations_connected(listen, seconds=30):
    """Waits until the gateway's health says every destination is connected; the last detail."""
    deadline = time.monotonic() + seconds
    detail = ""
    while time.monotonic() < deadline:
        try:
            with urllib.request.urlopen(f"http://127.0.0.1:{listen}/api/health", timeout=5) as r:
                checks = json.load(r).get("checks", [])
            detail = next((c.get("detail", "") for c in checks if c.get("name") == "destinations"), "")
            if re.fullmatch(r"\d+ destinations connected", detail) and not detail.startswith("0 "):
                return True, detail
        except OSError:
            pass
        time.sleep(0.3)
    return False, detail


def check_readme_api(args, env, work, ports, copy):
    listen = ports[2]
    gateway = subprocess.Popen([args.gateway, "run", "--data-dir", os.path.join(work, "data"),
                                "--listen", f"127.0.0.1:{listen}"], cwd=args.source, env=env,
                               stdout=open(os.path.join(work, "gateway.log"), "w"),
                               stderr=subprocess.STDOUT)
    try:
        if not wait_port(listen):
            fail(f"nothing listens on 127.0.0.1:{listen}")
        for command, answer in readme_api_lines(args.source):
            # Every line must go to the gateway of this test, never to one the machine runs.
            if "http://127.0.0.1:8787/" not in command:
                fail(f"README: {command} does not name http://127.0.0.1:8787")
            run = command.replace("http://127.0.0.1:8787", f"http://127.0.0.1:{listen}")
            run = run.replace("@examples/first-run/mixer.json", "@" + copy)
            r = subprocess.run(["bash", "-c", run], cwd=args.source, capture_output=True,
                               text=True, timeout=60)
            if answer not in r.stdout:
                fail(f"README: {command}\n  should answer with {answer}\n  answered "
                     f"{r.stdout[:2000]}{r.stderr[:500]}")
            print(f"ok: {command}")
        if "destinations connected" not in readme_api_lines(args.source)[-1][1]:
            fail("README: the management API block does not end by reading the destinations' state")
    finally:
        stop(gateway)


def check_readme_own_design(args, work, ports, copy):
    """The README's own-design lines, as written but for the program, the data folder, the ports
    of the peers and the management port: the design validates, and the run serves its API with
    its destination connected to the broker until it is told to stop, as the README says to do
    before the next section."""
    text = open(os.path.join(args.source, "README.md"), encoding="utf-8").read()
    m = re.search(r"<!-- own-design[^>]*-->\s*```[a-z]*\n(.*?)```", text, re.S)
    if not m:
        fail("README.md has no own-design block")
    program = "build/release/src/cmd/gateway/tarveloquin-gateway"
    lines = [line for line in m.group(1).splitlines() if line.strip()]
    if len(lines) != 2 or not all(line.startswith(program + " ") for line in lines):
        fail(f"README: the own-design block should be two lines of {program}")
    validate = shlex.split(lines[0])[1:]
    r = subprocess.run([args.gateway] + validate, cwd=args.source, capture_output=True, text=True,
                       timeout=60)
    if r.returncode != 0:
        fail(f"README: {lines[0]}\n  exited {r.returncode}: {r.stdout[:1000]}{r.stderr[:500]}")
    print(f"ok: {lines[0]}")
    words = shlex.split(lines[1])[1:]
    # The address it names must not be one an earlier section's gateway takes by default.
    script = open(os.path.join(args.source, "examples/first-run/run.sh"), encoding="utf-8").read()
    taken = {"127.0.0.1:8787", re.search(r"LISTEN=\$\{LISTEN:-([^}]+)\}", script).group(1)}
    for flag, value in (("--data-dir", os.path.join(work, "own-design")),
                        ("--listen", f"127.0.0.1:{ports[2]}"),
                        ("--config", copy)):
        if flag not in words:
            fail(f"README: {lines[1]} has no {flag}")
        if flag == "--listen" and words[words.index(flag) + 1] in taken:
            fail(f"README: {lines[1]} listens where an earlier section's gateway does")
        words[words.index(flag) + 1] = value
    gateway = subprocess.Popen([args.gateway] + words, cwd=args.source,
                               stdout=open(os.path.join(work, "own-design.log"), "w"),
                               stderr=subprocess.STDOUT)
    try:
        if not wait_port(ports[2]):
            fail(f"README: {lines[1]}\n  served nothing on its --listen address")
        connected, detail = destinations_connected(ports[2])
        if not connected:
            fail(f"README: {lines[1]}\n  its destinations did not connect: {detail}")
        if gateway.poll() is not None:
            fail(f"README: {lines[1]}\n  exited {gateway.returncode}")
    finally:
        stop(gateway)
    print(f"ok: {lines[1]} ({detail})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    if not shutil.which("mosquitto_sub") or not os.path.exists("/usr/sbin/mosquitto"):
        fail("mosquitto and mosquitto-clients are needed (scripts/setup.sh installs them)")

    work = tempfile.mkdtemp(prefix="first-run-test.")
    try:
        # The README's sections in their order.
        check_validate(args)
        modbus, mqtt, listen = free_ports(3)
        env = dict(os.environ, GATEWAY=args.gateway, MODBUS_PORT=str(modbus),
                   MQTT_PORT=str(mqtt), LISTEN=f"127.0.0.1:{listen}")
        check_default_ports(args)
        check_example_script(args, env)
        check_script_failures(args, env, work)
        # The later sections share the device and the broker of run.sh --peers.
        modbus, mqtt, own, api = free_ports(4)
        env.update(MODBUS_PORT=str(modbus), MQTT_PORT=str(mqtt), LISTEN=f"127.0.0.1:{own}")
        copy = design_copy(args, work, modbus, mqtt)
        peers = start_script(args, env, "--peers", stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        try:
            for port in (modbus, mqtt):
                if not wait_port(port):
                    fail(f"run.sh --peers: nothing listens on 127.0.0.1:{port}")
            check_readme_own_design(args, work, (modbus, mqtt, own), copy)
            check_readme_api(args, env, work, (modbus, mqtt, api), copy)
        finally:
            stop_script(peers, signal.SIGINT, to_group=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
