#!/usr/bin/env python3
"""A fake web host for tests, on 127.0.0.1: serves the files of a folder and
records every request, one JSON line each on standard output (after a first
line "port <n>"). With a certificate and key it speaks TLS.

    fake_host.py ROOT [CERT KEY]

For a path P under ROOT:
  P            served with status 200 (GET, HEAD)
  P.status     the status to answer with instead (the file's body still sent)
  P.redirect   a URL to redirect to (302)
  P.hang       the request is never answered
  P.truncate   the answer promises the file and one byte more, sends the
               file and closes the connection
  P.stall      the answer promises the file and one byte more, sends the
               file and then sends nothing more, for ever
  P.then       what every request of P after the first is answered with
               (a host that serves other bytes the second time), with
               markers of its own (P.then.stall, ...)
POST requests are answered 204, or never when ROOT/post.hang exists.
The server ends when its standard input closes.
"""
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading

ROOT = os.path.realpath(sys.argv[1])
HANG = threading.Event()  # never set: hanging requests wait for the process's end
OUT = threading.Lock()
ASKED = {}  # path -> how often it was asked for
ASKED_LOCK = threading.Lock()


def record(handler, body=b""):
    line = json.dumps({
        "method": handler.command,
        "path": handler.path,
        "headers": {k.lower(): v for k, v in handler.headers.items()},
        "body": body.decode("utf-8", "replace"),
    })
    with OUT:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def local(self):
        path = self.path.split("?", 1)[0]
        full = os.path.realpath(os.path.join(ROOT, path.lstrip("/")))
        if full != ROOT and not full.startswith(ROOT + os.sep):
            return None
        return full

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def do_GET(self):
        record(self)
        full = self.local()
        if full is None:
            return self.answer(404)
        with ASKED_LOCK:
            before = ASKED.get(full, 0)
            ASKED[full] = before + 1
        if before > 0 and os.path.exists(full + ".then"):
            full += ".then"
        if os.path.exists(full + ".hang"):
            HANG.wait()
            return
        if os.path.exists(full + ".redirect"):
            with open(full + ".redirect") as f:
                return self.answer(302, headers=[("Location", f.read().strip())])
        status = 200
        if os.path.exists(full + ".status"):
            with open(full + ".status") as f:
                status = int(f.read().strip())
        if not os.path.isfile(full):
            return self.answer(404 if status == 200 else status)
        with open(full, "rb") as f:
            body = f.read()
        cut = os.path.exists(full + ".truncate")
        if cut or os.path.exists(full + ".stall"):
            self.send_response(status)
            self.send_header("Content-Length", str(len(body) + 1))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            if not cut:
                HANG.wait()
            self.close_connection = True
            return
        self.answer(status, body, [("Content-Type", "application/octet-stream")])

    do_HEAD = do_GET

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        record(self, body)
        if os.path.exists(os.path.join(ROOT, "post.hang")):
            HANG.wait()
            return
        self.answer(204)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) > 3:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    with OUT:
        sys.stdout.write("port %d\n" % server.server_address[1])
        sys.stdout.flush()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    os._exit(0)


main()
