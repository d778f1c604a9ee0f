# A scripted design portal over TLS for the site updater's tests. Each GET is written as one JSON
# line (path and headers in the order sent) to <folder>/requests.jsonl, then answered with the
# first entry of <folder>/answers.json, which is taken off the list; an empty or missing list
# answers 404. An entry: {"status": 200, "headers": {"X-Hub-Url": "..."}, "body": "...",
# "repeat": n (the body n times), "delay": seconds, "cut": true (the connection ends halfway
# through the body)}; "body64" in place of "body" carries bytes in Base64.
import base64
import http.server
import json
import os
import ssl
import sys
import threading
import time

port, folder, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        with lock:
            with open(os.path.join(folder, "requests.jsonl"), "a") as f:
                f.write(json.dumps({"path": self.path, "headers": list(self.headers.items())}) + "\n")
            answers_path = os.path.join(folder, "answers.json")
            answers = []
            if os.path.exists(answers_path):
                with open(answers_path) as f:
                    answers = json.load(f)
            answer = answers.pop(0) if answers else {"status": 404, "body": ""}
            with open(answers_path + ".new", "w") as f:
                json.dump(answers, f)
            os.replace(answers_path + ".new", answers_path)
        time.sleep(answer.get("delay", 0))
        if "body64" in answer:
            body = base64.b64decode(answer["body64"])
        else:
            body = (answer.get("body", "") * answer.get("repeat", 1)).encode()
        self.send_response(answer["status"])
        for name, value in answer.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            if answer.get("cut"):
                self.wfile.write(body[: len(body) // 2])
                self.wfile.flush()
                self.close_connection = True
            else:
                self.wfile.write(body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
open(os.path.join(folder, "ready"), "w").close()
server.serve_forever()
