#!/usr/bin/env python3
"""A scripted stand-in for the runtime's management API in the console's tests.

Usage: event_peer.py SCRIPT [CERT KEY]

SCRIPT is a JSON file:
  {"login": {"status": 401, "body": "..."},
   "healthz": 200,
   "events": [connection, ...]}
The n-th GET of /api/events is answered by the n-th connection entry (the last one repeats):
  {"status": 200, "chunks": [piece, ...], "hold": true}
A piece is a text, written and flushed as it is, or {"line": N}: one line of N bytes of "x"
after "data: " (N counts the whole line without its line feed). With "hold" the connection stays
open after the pieces until the client leaves. An entry with "untilLogin" answers every request
until a POST of /api/login comes after it was first reached (a runtime that started again and
knows no session); the next entry answers from then on. With CERT and KEY the server speaks HTTPS.
Prints "port N" on standard output once it listens on 127.0.0.1.
"""
import http.server
import json
import ssl
import sys
import threading

SCRIPT = json.load(open(sys.argv[1]))
LOCK = threading.Lock()
COUNT = {"events": 0, "logins": 0}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body, ctype="application/json"):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        login = SCRIPT.get("login", {"status": 200, "body": "{}"})
        if self.path == "/api/login":
            with LOCK:
                COUNT["logins"] += 1
            self.answer(login["status"], login.get("body", ""))
        else:
            self.answer(404, "{}")

    def do_GET(self):
        if self.path == "/healthz":
            self.answer(SCRIPT.get("healthz", 200), "ok", "text/plain")
            return
        if self.path != "/api/events":
            self.answer(404, "{}")
            return
        with LOCK:
            entries = SCRIPT.get("events", [])
            n = min(COUNT["events"], len(entries) - 1)
            entry = entries[n]
            if entry.get("untilLogin"):
                entry.setdefault("logins", COUNT["logins"])
                if entry["logins"] != COUNT["logins"]:
                    COUNT["events"] += 1
                    entry = entries[min(COUNT["events"], len(entries) - 1)]
            if not entry.get("untilLogin"):
                COUNT["events"] += 1
        status = entry.get("status", 200)
        if status != 200:
            self.answer(status, entry.get("body", '{"error":"refused"}'))
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream; charset=utf-8")
        self.send_header("Cache-Control", "no-cache, no-transform")
        self.send_header("Connection", "close")
        self.end_headers()
        try:
            for piece in entry.get("chunks", []):
                if isinstance(piece, dict):
                    data = b"data: " + b"x" * (piece["line"] - 6) + b"\n"
                else:
                    data = piece.encode()
                self.wfile.write(data)
                self.wfile.flush()
            if entry.get("hold"):
                self.rfile.read(1)  # until the client closes
        except OSError:
            pass
        self.close_connection = True


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) > 3:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print("port", server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
