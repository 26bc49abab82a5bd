#!/usr/bin/env python3
"""A small HTTPS server on loopback for the HTTP facility's tests and the
bridge benchmark.

It ends when the process that started it does. At start it makes a test CA and a server certificate for 127.0.0.1 and
localhost in DIR (as the publisher stand-in does, reusing them while they are valid), then prints one line of JSON,
{"port": N, "ca": "DIR/ca.pem", "tls": true}, and serves until killed.

    https_server.py DIR [--plain]     (--plain: HTTP without TLS)

Routes (any method unless noted):
  GET /bytes/N[?chunked=1]   N bytes, byte i being i % 251; with chunked=1
                             without a Content-Length
  /status/CODE               that status, with the body "status CODE" unless
                             the status has none
  /redirect/CODE?to=URL      that status with Location: URL (without `to`:
                             its own address, for ever)
  /echo                      {method, path, headers, body} as JSON
  /stall                     waits (at most 20 s) before answering
"""
import json
import os
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, HTTPServer
from pathlib import Path

# The CA and server certificate are the publisher stand-in's own kind.
sys.path.insert(0, str(Path(__file__).resolve().parent.parent.parent / "tools" / "standin"))
import standin_keys  # noqa: E402

PERIOD = 251
# A whole number of periods, so that consecutive blocks continue the pattern.
BLOCK = bytes(i % PERIOD for i in range(PERIOD * 4096))


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        if status not in (204, 304) and status >= 200:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body and self.command != "HEAD" and status not in (204, 304):
            self.wfile.write(body)

    def handle_any(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        parts = url.path.strip("/").split("/")
        request_body = self.body()
        if parts[0] == "bytes" and len(parts) == 2:
            return self.send_bytes(int(parts[1]), "chunked" in query)
        if parts[0] == "status" and len(parts) == 2:
            code = int(parts[1])
            return self.answer(code, b"status %d" % code, [("Content-Type", "text/plain")])
        if parts[0] == "redirect" and len(parts) == 2:
            target = query.get("to", [self.path])[0]
            return self.answer(int(parts[1]), b"moved", [("Location", target)])
        if parts[0] == "echo":
            echo = {"method": self.command, "path": self.path, "headers": [[k, v] for k, v in self.headers.items()],
                    "body": request_body.decode("utf-8", "replace")}
            return self.answer(200, json.dumps(echo).encode(), [("Content-Type", "application/json")])
        if parts[0] == "odd-head":
            # A head in Latin-1, with a folded line of blanks only.
            self.send_response(200, "Fine\xe9")
            self.send_header("X-Name", "caf\xe9")
            self.send_header("X-Folded", "a\r\n \t")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if parts[0] == "stall":
            time.sleep(20)
            return self.answer(200, b"late")
        return self.answer(404, b"no such route", [("Content-Type", "text/plain")])

    def send_bytes(self, count, chunked):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(count))
        self.end_headers()
        if self.command == "HEAD":
            return
        view = memoryview(BLOCK)
        while count:
            piece = view[:min(count, len(BLOCK))]
            if chunked:
                self.wfile.write(b"%x\r\n" % len(piece) + piece.tobytes() + b"\r\n")
            else:
                self.wfile.write(piece)
            count -= len(piece)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_any


class Server(socketserver.ThreadingMixIn, HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests


def end_with_parent():
    parent = os.getppid()
    while os.getppid() == parent:
        time.sleep(1)
    os._exit(0)


def main():
    threading.Thread(target=end_with_parent, daemon=True).start()
    folder = sys.argv[1]
    plain = "--plain" in sys.argv[2:]
    os.makedirs(folder, exist_ok=True)
    server = Server(("127.0.0.1", 0), Handler)
    ca = None
    if not plain:
        tls = standin_keys.make_tls(Path(folder))
        ca, cert, key = str(tls.ca), str(tls.cert), str(tls.key)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print(json.dumps({"port": server.server_address[1], "ca": ca, "tls": not plain}), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
