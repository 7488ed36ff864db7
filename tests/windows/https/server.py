#!/usr/bin/env python3
"""A TLS server on 127.0.0.1 for the WinHTTP tests: server.py CERT KEY PORTFILE.

Writes the port it listens on to PORTFILE, then answers until it is ended. Beside it, in the
same folder: a TCP server that takes connections and never speaks (its port in PORTFILE-silent),
and an HTTP proxy that tunnels a CONNECT to the TLS server and refuses every other (its port in
PORTFILE-proxy; each request's first line is added to PORTFILE-proxy.log)."""
import http.server
import os
import select
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def answer(self, status, body=b"", location=None):
        self.send_response(status)
        if location:
            self.send_header("Location", location)
        self.send_header("Content-Length", str(len(body)))
        # Never kept for a later request: Wine's WinHTTP would take a connection through the
        # proxy's tunnel for the next request through that proxy, whatever server it names.
        self.send_header("Connection", "close")
        self.close_connection = True
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        port = self.server.server_address[1]
        # Wine's WinHTTP names the whole URL in a request through a proxy's tunnel, which a
        # server must accept as well.
        if self.path.startswith("https://"):
            parts = urllib.parse.urlsplit(self.path)
            self.path = parts.path + ("?" + parts.query if parts.query else "")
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
        if self.path == "/never":
            time.sleep(8)
            return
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


class Silent(socketserver.BaseRequestHandler):
    def handle(self):
        time.sleep(8)


class Proxy(socketserver.StreamRequestHandler):
    def handle(self):
        head = b""
        while b"\r\n\r\n" not in head:
            data = self.request.recv(4096)
            if not data:
                return
            head += data
        line = head.split(b"\r\n", 1)[0].decode("latin-1")
        with open(self.server.log, "a") as log:
            log.write(line + "\n")
        parts = line.split()
        allowed = {f"localhost:{self.server.target}", f"127.0.0.1:{self.server.target}"}
        if len(parts) != 3 or parts[0] != "CONNECT" or parts[1] not in allowed:
            self.request.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n"
                                 b"Connection: close\r\n\r\n")
            return
        upstream = socket.create_connection(("127.0.0.1", self.server.target))
        self.request.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        ends = [self.request, upstream]
        while True:
            ready, _, _ = select.select(ends, [], [], 10)
            if not ready:
                break
            for end in ready:
                data = end.recv(65536)
                if not data:
                    upstream.close()
                    return
                (upstream if end is self.request else self.request).sendall(data)
        upstream.close()


def background(server):
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    cert, key, portfile = sys.argv[1:4]
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    silent = background(socketserver.ThreadingTCPServer(("127.0.0.1", 0), Silent))
    proxy_server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Proxy)
    proxy_server.target = server.server_address[1]
    proxy_server.log = portfile + "-proxy.log"
    open(proxy_server.log, "w").close()
    proxy = background(proxy_server)
    for name, port in (("-silent", silent), ("-proxy", proxy)):
        with open(portfile + name + ".tmp", "w") as f:
            f.write(str(port))
        os.replace(portfile + name + ".tmp", portfile + name)
    # Last: run.sh waits for this one.
    with open(portfile + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(portfile + ".tmp", portfile)
    server.serve_forever()


main()
