#!/usr/bin/python3
"""A small IO-Link master for tests: the JSON interface of one device's process data over HTTP
on 127.0.0.1. It keeps an input and an output image, answers reads of both and takes writes of
the output image whole. It prints "port <n>" once it listens and runs until its standard input
closes. Reads are answered a little late, so writes that do not hold each other off would
interleave."""
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

STATE = {"input": [0x12, 0x34], "output": [0, 0]}
LOCK = threading.Lock()


class Master(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def answer(self, status, doc):
        body = json.dumps(doc).encode() if doc is not None else b""
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        if self.path.endswith("/status"):
            return self.answer(200, {"statusInfo": "DEVICE_ONLINE"})
        if self.path.endswith("/processdata/value"):
            with LOCK:
                doc = {"getData": {"iolink": {"valid": True, "value": list(STATE["input"])}},
                       "setData": {"iolink": {"valid": True, "value": list(STATE["output"])}}}
            time.sleep(0.05)
            return self.answer(200, doc)
        return self.answer(404, {"code": 404, "message": "no such resource"})

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if not self.path.endswith("/processdata/setdata/value"):
            return self.answer(404, {"code": 404, "message": "no such resource"})
        doc = json.loads(body)
        with LOCK:
            STATE["output"] = [int(b) & 0xFF for b in doc["iolink"]["value"]]
        return self.answer(204, None)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Master)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("port %d" % server.server_address[1], flush=True)
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
