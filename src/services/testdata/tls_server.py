# A download host for the side-program tests: serves a folder over TLS, answers /status/N with
# status N, answers /redirect/P with a 302 to P on "localhost", sends /cut/P as P's whole length
# but only its first half before closing, and writes one line per request (host, path,
# Authorization) to a log file.
import http.server
import os
import ssl
import sys

port, folder, cert, key, log = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=folder, **kwargs)

    def do_GET(self):
        with open(log, "a") as f:
            f.write("%s %s %s\n" % (self.headers.get("Host", ""), self.path,
                                    self.headers.get("Authorization", "-")))
        if self.path.startswith("/status/"):
            code = int(self.path[len("/status/"):])
            self.send_response(code)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", "https://localhost:%d/%s" % (port, self.path[len("/redirect/"):]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if self.path.startswith("/cut/"):
            with open(os.path.join(folder, self.path[len("/cut/"):]), "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        super().do_GET()

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
open(os.path.join(os.path.dirname(log), "ready"), "w").close()
server.serve_forever()
