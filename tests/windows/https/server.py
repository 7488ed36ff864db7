#!/usr/bin/env python3
"""A TLS server on 127.0.0.1 for the WinHTTP tests: server.py CERT KEY PORTFILE.

Writes the port it listens on to PORTFILE, then answers until it is ended."""
import http.server
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body=b"", location=None):
        self.send_response(status)
        if location:
            self.send_header("Location", location)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        port = self.server.server_address[1]
        routes = {
            "/ok": lambda: self.answer(200, b'{"version":"1.2.3"}'),
            "/agent": lambda: self.answer(200, self.headers.get("User-Agent", "").encode()),
            "/missing": lambda: self.answer(404, b"not here"),
            "/big": lambda: self.answer(200, b"x" * 70000),
            "/redirect": lambda: self.answer(302, b"moved", "/ok"),
            "/redirect-absolute": lambda: self.answer(302, b"", f"https://localhost:{port}/ok"),
            "/redirect-http": lambda: self.answer(302, b"", f"http://localhost:{port}/ok"),
            "/redirect-big": lambda: self.answer(302, b"y" * 70000, "/ok"),
            "/loop": lambda: self.answer(302, b"", "/loop"),
        }
        if self.path == "/stall":
            self.send_response(200)
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(b"z")
            self.wfile.flush()
            time.sleep(8)
            return
        routes.get(self.path, lambda: self.answer(404))()

    def log_message(self, *args):
        pass


def main():
    cert, key, portfile = sys.argv[1:4]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(portfile, "w") as f:
        f.write(str(server.server_address[1]))
    server.serve_forever()


main()
