# Runs a command with a pseudo terminal as its standard input, types a line once the command has
# switched echo off, and prints what the terminal showed back and the terminal's echo flag after.
# Usage: echo_check.py LINE COMMAND...; a LINE of "--interrupt" sends SIGINT instead of a line.
import os
import select
import signal
import subprocess
import sys
import termios
import time

line = sys.argv[1].encode() + b"\n"
master, slave = os.openpty()
child = subprocess.Popen(sys.argv[2:], stdin=slave, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
deadline = time.monotonic() + 20
# The master side reads the settings of the terminal the child set.
while termios.tcgetattr(master)[3] & termios.ECHO:
    if child.poll() is not None or time.monotonic() > deadline:
        print("echo was never switched off")
        sys.exit(1)
    time.sleep(0.005)
if sys.argv[1] == "--interrupt":
    # The signal goes once the child waits in its read of the terminal. Sent a moment earlier, a
    # runtime that delivers signals at its next library call (ThreadSanitizer's) would hold it
    # while the read waits for ever.
    read_call = {"x86_64": "0", "aarch64": "63"}.get(os.uname().machine)
    while read_call is not None:
        try:
            with open(f"/proc/{child.pid}/syscall") as f:
                if f.read().split(" ")[0] == read_call:
                    break
        except OSError:
            break
        if child.poll() is not None or time.monotonic() > deadline:
            print("the command never waited for input")
            sys.exit(1)
        time.sleep(0.005)
    child.send_signal(signal.SIGINT)
else:
    os.write(master, line)
out, err = child.communicate(timeout=20)
shown = b""
while select.select([master], [], [], 0.2)[0]:
    try:
        chunk = os.read(master, 4096)
    except OSError:
        break
    if not chunk:
        break
    shown += chunk
echo_after = bool(termios.tcgetattr(slave)[3] & termios.ECHO)
print(repr(shown), "echo on" if echo_after else "echo off", child.returncode)
