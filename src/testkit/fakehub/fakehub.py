#!/usr/bin/env python3
"""A fake tray hub for tests, on 127.0.0.1: it speaks the hub's side of the
tray protocol to devices that follow a join URL (POST /join/<token> with
JSON bodies: attach, poll, retry, answer, ice-candidate) and lets the test
play the tray's leader and script the hub's behaviour.

    fakehub.py [CERT KEY]

Standard output: a first line "port <n>", then one JSON object per line:
  {"kind": "ack", "id": n}                       a command was applied
  {"kind": "request", "token", "action", "body"}  every device request
  {"kind": "attach", "token", "bootstrapId", "controllerId", "attempt"}
                                                 a bootstrap began (attach
                                                 or retry): the leader may
                                                 offer into it
  {"kind": "answer", "bootstrapId", "sdp"}       the device's answer
  {"kind": "candidate", "bootstrapId", "candidate"}

Standard input: one command per line, each {"id": n, "cmd": ..., ...}:
  tray       {"token", "mode": "signal"|"wait"|"fail", "retryAfterMs",
              "code", "error", "retries", "iceServers"}: how attaches to
              the token are answered (tokens not configured are refused
              with 404 INVALID_JOIN_CAPABILITY)
  clear      {"token"}: drops the replies still scripted for the token
  script     {"token", "replies": [reply...]}: the next requests to the
              token get these replies, in order, before anything else;
              a reply is {"status", "headers": [[name, value]...],
              "json": value | "text": str | "bytes": n (that many "x"),
              "delayMs": n, "action": a (only for requests of that action)}
  offer      {"bootstrapId", "sdp"}: the leader's offer
  candidate  {"bootstrapId", "candidate"}: a leader candidate
  fail       {"bootstrapId", "failure": {...}, "event": bool}: the
              bootstrap fails, as an event or as its state
  sync       nothing but the ack, which follows every report made before
The server ends when its standard input closes.
"""
import http.server
import json
import os
import socketserver
import ssl
import sys
import threading
import time

LOCK = threading.Condition()
OUT = threading.Lock()
TRAYS = {}        # token -> settings
SCRIPTS = {}      # token -> [reply]
BOOTSTRAPS = {}   # id -> bootstrap
COUNTER = [0]


def emit(obj):
    with OUT:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def new_bootstrap(token, controller, attempt, retries):
    COUNTER[0] += 1
    bid = "bs-%d" % COUNTER[0]
    BOOTSTRAPS[bid] = {
        "bootstrapId": bid, "token": token, "controllerId": controller,
        "attempt": attempt, "state": "waiting", "events": [], "seq": 0,
        "retriesRemaining": retries, "failure": None,
    }
    return BOOTSTRAPS[bid]


def status(b):
    s = {"bootstrapId": b["bootstrapId"], "attempt": b["attempt"], "state": b["state"],
         "cursor": b["seq"], "retriesRemaining": b["retriesRemaining"]}
    if b["failure"] is not None:
        s["failure"] = b["failure"]
    return s


def add_event(b, event):
    b["seq"] += 1
    event["sequence"] = b["seq"]
    b["events"].append(event)


def command(c):
    cmd = c.get("cmd")
    with LOCK:
        if cmd == "tray":
            TRAYS[c["token"]] = c
        elif cmd == "script":
            SCRIPTS.setdefault(c["token"], []).extend(c["replies"])
        elif cmd == "clear":
            SCRIPTS.pop(c["token"], None)
        elif cmd == "offer":
            b = BOOTSTRAPS[c["bootstrapId"]]
            b["state"] = "offered"
            add_event(b, {"type": "bootstrap.offer", "offer": {"type": "offer", "sdp": c["sdp"]}})
        elif cmd == "candidate":
            add_event(BOOTSTRAPS[c["bootstrapId"]], {"type": "bootstrap.ice_candidate", "candidate": c["candidate"]})
        elif cmd == "fail":
            b = BOOTSTRAPS[c["bootstrapId"]]
            if c.get("event"):
                add_event(b, {"type": "bootstrap.failed", "failure": c["failure"]})
            else:
                b["state"] = "failed"
                b["failure"] = c["failure"]
        LOCK.notify_all()
    emit({"kind": "ack", "id": c.get("id")})


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=(), content_type="application/json"):
        # A device that gave up (a time-out) has closed the connection.
        try:
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            if content_type:
                self.send_header("Content-Type", content_type)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        except OSError:
            pass

    def json(self, status, obj, headers=()):
        self.reply(status, json.dumps(obj).encode(), headers)

    def canned(self, r):
        if r.get("delayMs"):
            time.sleep(r["delayMs"] / 1000.0)
        headers = [tuple(h) for h in r.get("headers", [])]
        if "json" in r:
            body = json.dumps(r["json"]).encode()
        elif "bytes" in r:
            body = b"x" * r["bytes"]
        else:
            body = r.get("text", "").encode()
        self.reply(r.get("status", 200), body, headers, "application/json" if "json" in r else "text/html")

    def do_GET(self):
        self.reply(405)

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        raw = self.rfile.read(n)
        try:
            body = json.loads(raw)
        except ValueError:
            body = None
        path = self.path.split("?", 1)[0]
        if not path.startswith("/join/"):
            return self.json(404, {"code": "NOT_FOUND", "error": "no such page"})
        token = path[len("/join/"):]
        action = body.get("action", "attach") if isinstance(body, dict) else None
        emit({"kind": "request", "token": token, "action": action, "body": body,
              "contentType": self.headers.get("Content-Type", ""), "accept": self.headers.get("Accept", "")})
        with LOCK:
            script = SCRIPTS.get(token, [])
            r = None
            for i, s in enumerate(script):
                if s.get("action") in (None, action):
                    r = script.pop(i)
                    break
        if r is not None:
            return self.canned(r)
        if not isinstance(body, dict):
            return self.json(400, {"code": "BAD_REQUEST", "error": "the body is not a JSON object"})
        with LOCK:
            tray = TRAYS.get(token)
            if tray is None:
                return self.json(404, {"code": "INVALID_JOIN_CAPABILITY", "error": "unknown join token"})
            if action == "attach":
                return self.attach(token, tray, body)
            b = BOOTSTRAPS.get(body.get("bootstrapId"))
            if b is None or b["token"] != token:
                return self.json(404, {"code": "BOOTSTRAP_NOT_FOUND", "error": "unknown bootstrap"})
            if action == "poll":
                cursor = body.get("cursor", 0)
                events = [e for e in b["events"] if e["sequence"] > cursor]
                return self.json(200, {"role": "follower", "bootstrap": status(b), "events": events})
            if action == "answer":
                b["state"] = "answered"
                emit({"kind": "answer", "bootstrapId": b["bootstrapId"], "sdp": body.get("answer", {}).get("sdp")})
                return self.json(200, {"role": "follower", "bootstrap": status(b)})
            if action == "ice-candidate":
                emit({"kind": "candidate", "bootstrapId": b["bootstrapId"], "candidate": body.get("candidate")})
                return self.json(200, {"role": "follower", "bootstrap": status(b)})
            if action == "retry":
                nb = new_bootstrap(token, body.get("controllerId"), b["attempt"] + 1, max(b["retriesRemaining"] - 1, 0))
                emit({"kind": "attach", "token": token, "bootstrapId": nb["bootstrapId"],
                      "controllerId": nb["controllerId"], "attempt": nb["attempt"]})
                return self.json(200, {"role": "follower", "bootstrap": status(nb),
                                       "iceServers": tray.get("iceServers", [])})
        return self.json(400, {"code": "BAD_REQUEST", "error": "unknown action"})

    def attach(self, token, tray, body):
        mode = tray.get("mode", "signal")
        if mode == "wait":
            result = {"action": "wait", "code": tray.get("code", "LEADER_NOT_READY")}
            if "retryAfterMs" in tray:
                result["retryAfterMs"] = tray["retryAfterMs"]
            return self.json(200, {"role": "follower", "result": result})
        if mode == "fail":
            return self.json(200, {"role": "follower", "result": {
                "action": "fail", "code": tray.get("code", ""), "error": tray.get("error", "")}})
        b = new_bootstrap(token, body.get("controllerId"), 1, tray.get("retries", 0))
        emit({"kind": "attach", "token": token, "bootstrapId": b["bootstrapId"],
              "controllerId": b["controllerId"], "attempt": 1})
        return self.json(200, {"role": "follower", "result": {"action": "signal", "bootstrap": status(b)},
                               "iceServers": tray.get("iceServers", [])})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    if len(sys.argv) > 2:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[1], sys.argv[2])
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    emit_port = "port %d\n" % server.server_address[1]
    with OUT:
        sys.stdout.write(emit_port)
        sys.stdout.flush()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    for line in sys.stdin:
        line = line.strip()
        if line:
            try:
                command(json.loads(line))
            except (ValueError, KeyError) as e:
                emit({"kind": "ack", "id": None, "error": str(e)})
    os._exit(0)


main()
