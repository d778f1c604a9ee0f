"""What the Python tests that drive a whole gateway share: failing with a message and picking free
loopback ports."""
import socket
import sys


def fail(message):
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def free_ports(count):
    """`count` distinct ports free on 127.0.0.1 now: all are bound at once, so none repeats."""
    sockets = []
    for _ in range(count):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        sockets.append(s)
    ports = [s.getsockname()[1] for s in sockets]
    for s in sockets:
        s.close()
    return ports
