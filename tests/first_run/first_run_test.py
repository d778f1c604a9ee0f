"""Runs the README's first run as a newcomer would, with free ports instead of the defaults.

1. The example design validates clean.
2. examples/first-run/run.sh shows changing values at the broker, the first change soon after
   the start.
3. With the device and broker of `run.sh --peers` and a gateway under management, every line of
   the README's management API block runs in order and answers with the text its "# answers:"
   line gives.
"""
import argparse
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

# The first change must reach the broker this soon after the script starts. A user's release
# build shows it in a few seconds; the sanitizer build on a loaded machine gets some slack.
FIRST_CHANGE_WITHIN_S = 20


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def free_ports(count):
    sockets = []
    for _ in range(count):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        sockets.append(s)
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports


def wait_port(port, seconds=15):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.1)
    return False


def stop(proc, group=False):
    """Asks proc to stop; a group leader that does not stop in time is killed with its group."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            if group:
                os.killpg(proc.pid, signal.SIGKILL)
            else:
                proc.kill()
            proc.wait()
            fail(f"{proc.args[0]} did not stop on SIGTERM within 15 s")


def check_validate(args):
    design = os.path.join(args.source, "examples/first-run/mixer.json")
    r = subprocess.run([args.gateway, "validate", "--config", design], capture_output=True,
                       text=True, timeout=60)
    if r.returncode != 0 or "0 error(s), 0 warning(s)" not in r.stdout:
        fail(f"the example design does not validate clean: {r.stdout}{r.stderr}")


def check_example_script(args, env):
    script = os.path.join(args.source, "examples/first-run/run.sh")
    start = time.monotonic()
    proc = subprocess.Popen([script, "--seconds", "60"], cwd=args.source, env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)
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
        os.killpg(proc.pid, signal.SIGTERM)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
    if changed_after is None or changed_after > FIRST_CHANGE_WITHIN_S:
        fail("run.sh showed no changing temperature within "
             f"{FIRST_CHANGE_WITHIN_S} s; its output:\n{''.join(lines)}")
    print(f"run.sh: the temperature changed at the broker {changed_after:.1f} s after the start")
    if proc.returncode not in (0, -signal.SIGTERM):
        fail(f"run.sh ended with {proc.returncode} on SIGTERM")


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


def check_readme_api(args, env, work, ports):
    modbus, mqtt, listen = ports
    # The design names the default ports of the peers: the test's peers listen elsewhere.
    design = json.load(open(os.path.join(args.source, "examples/first-run/mixer.json"),
                            encoding="utf-8"))
    design["devices"][0]["port"] = modbus
    design["destinations"][0]["config"]["brokerUrl"] = f"mqtt://127.0.0.1:{mqtt}"
    copy = os.path.join(work, "mixer.json")
    json.dump(design, open(copy, "w", encoding="utf-8"))

    peers = subprocess.Popen([os.path.join(args.source, "examples/first-run/run.sh"), "--peers"],
                             cwd=args.source, env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, start_new_session=True)
    gateway = subprocess.Popen([args.gateway, "run", "--data-dir", os.path.join(work, "data"),
                                "--listen", f"127.0.0.1:{listen}"], cwd=args.source, env=env,
                               stdout=open(os.path.join(work, "gateway.log"), "w"),
                               stderr=subprocess.STDOUT)
    try:
        for port in (modbus, mqtt, listen):
            if not wait_port(port):
                fail(f"nothing listens on 127.0.0.1:{port}")
        for command, answer in readme_api_lines(args.source):
            run = command.replace("http://127.0.0.1:8787", f"http://127.0.0.1:{listen}")
            run = run.replace("@examples/first-run/mixer.json", "@" + copy)
            r = subprocess.run(["bash", "-c", run], cwd=args.source, capture_output=True,
                               text=True, timeout=60)
            if answer not in r.stdout:
                fail(f"README: {command}\n  should answer with {answer}\n  answered "
                     f"{r.stdout[:2000]}{r.stderr[:500]}")
            print(f"ok: {command}")
    finally:
        try:
            stop(gateway)
        finally:
            stop(peers, group=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--gateway", required=True)
    parser.add_argument("--source", required=True)
    args = parser.parse_args()
    if not shutil.which("mosquitto_sub") or not os.path.exists("/usr/sbin/mosquitto"):
        fail("mosquitto and mosquitto-clients are needed (scripts/setup.sh installs them)")

    work = tempfile.mkdtemp(prefix="first-run-test.")
    try:
        check_validate(args)
        modbus, mqtt, listen = free_ports(3)
        env = dict(os.environ, GATEWAY=args.gateway, MODBUS_PORT=str(modbus),
                   MQTT_PORT=str(mqtt), LISTEN=f"127.0.0.1:{listen}")
        check_example_script(args, env)
        modbus, mqtt, listen = free_ports(3)
        env.update(MODBUS_PORT=str(modbus), MQTT_PORT=str(mqtt), LISTEN=f"127.0.0.1:{listen}")
        check_readme_api(args, env, work, (modbus, mqtt, listen))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
