#!/usr/bin/env python3
"""A stand-in native screen provider for the client's tests.

Usage: fake_provider.py SCENARIO DIR LOG [JPEG]

Writes the bootstrap record (4-byte length, JSON) to standard output and
closes it, listens on DIR/safety.sock and DIR/frames.sock, answers the lane
hellos, and then plays SCENARIO. Every record it receives on the safety lane
is appended to LOG as one JSON line, and so are its own notes
({"note": ...}). It ends when standard input closes.
"""
import base64
import json
import os
import socket
import struct
import sys
import threading
import time


def b64(n):
    return base64.urlsafe_b64encode(os.urandom(n)).rstrip(b"=").decode()


def token():
    words = [os.getuid(), os.getgid(), os.getpid(), 0, 0, 0, 0, 0]
    return base64.urlsafe_b64encode(b"".join(struct.pack(">I", w) for w in words)).rstrip(b"=").decode()


scenario, folder, log_path = sys.argv[1], sys.argv[2], sys.argv[3]
jpeg_path = sys.argv[4] if len(sys.argv) > 4 else None
launch, challenge, connection = b64(32), b64(32), b64(32)
log_lock = threading.Lock()


def log(obj):
    with log_lock, open(log_path, "a") as f:
        f.write(json.dumps(obj) + "\n")


def read_exact(conn, n):
    out = b""
    while len(out) < n:
        chunk = conn.recv(n - len(out))
        if not chunk:
            raise EOFError()
        out += chunk
    return out


def read_record(conn):
    (jl,) = struct.unpack(">I", read_exact(conn, 4))
    body = json.loads(read_exact(conn, jl))
    (pl,) = struct.unpack(">I", read_exact(conn, 4))
    read_exact(conn, pl)
    return body


def record(obj, payload=b""):
    js = json.dumps(obj, separators=(",", ":")).encode()
    return struct.pack(">I", len(js)) + js + struct.pack(">I", len(payload)) + payload


def hello(conn, lane):
    (n,) = struct.unpack(">I", read_exact(conn, 4))
    h = json.loads(read_exact(conn, n))
    reply = {"v": 1, "lane": lane, "launch": launch, "challenge": challenge,
             "clientNonce": h["clientNonce"], "serverNonce": b64(32), "connection": connection}
    if scenario == "wrong-connection" and lane == "frames":
        reply["connection"] = b64(32)
    js = json.dumps(reply).encode()
    conn.sendall(struct.pack(">I", len(js)) + js)


def base(kind):
    return {"type": kind, "v": 1, "launch": launch, "connection": connection}


listeners = {}
for lane in ("safety", "frames"):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(os.path.join(folder, lane + ".sock"))
    s.listen(1)
    listeners[lane] = s

boot = json.dumps({"v": 1, "launch": launch, "safetyPath": os.path.join(folder, "safety.sock"),
                   "framesPath": os.path.join(folder, "frames.sock"), "challenge": challenge,
                   "parentAuditToken": token()}).encode()
out = os.fdopen(1, "wb")
out.write(struct.pack(">I", len(boot)) + boot)
out.flush()
out.close()

safety, _ = listeners["safety"].accept()
hello(safety, "safety")
frames, _ = listeners["frames"].accept()
hello(frames, "frames")

state = {"seq": 0, "received": "0", "link": None, "revokes": [], "stop_beats": False, "echo": True}
send_lock = threading.Lock()


def send(obj):
    with send_lock:
        safety.sendall(record(obj))


def beats():
    while True:
        time.sleep(0.2)
        if state["stop_beats"]:
            continue
        state["seq"] += 1
        hb = base("heartbeat")
        hb["seq"] = str(state["seq"])
        hb["echo"] = state["received"] if state["echo"] else "0"
        try:
            send(hb)
        except OSError:
            return


def reader():
    try:
        while True:
            r = read_record(safety)
            log(r)
            if r["type"] == "heartbeat":
                state["received"] = r["seq"]
            elif r["type"] == "link":
                state["link"] = r["link"]
            elif r["type"] == "revoke":
                state["revokes"].append(r)
                ack = base("revoked")
                ack.update({"request": r["request"], "link": r["link"], "session": r["session"]})
                send(ack)
    except (EOFError, OSError, ValueError):
        log({"note": "safety closed"})


if scenario == "no-echo":
    state["echo"] = False
threading.Thread(target=beats, daemon=True).start()
threading.Thread(target=reader, daemon=True).start()


def wait_for(pred, limit=30):
    end = time.time() + limit
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.02)
    return False


def play():
    if scenario == "silent":
        time.sleep(1.0)
        state["stop_beats"] = True
        log({"note": "silent"})
    elif scenario == "burst":
        time.sleep(1.0)
        for _ in range(40):
            state["seq"] += 1
            hb = base("heartbeat")
            hb.update({"seq": str(state["seq"]), "echo": state["received"]})
            send(hb)
        log({"note": "burst sent"})
    elif scenario == "bad-revoke":
        time.sleep(0.5)
        rv = base("revoke")
        rv.update({"request": b64(16), "link": b64(16), "session": None, "reason": "paused"})
        send(rv)
    elif scenario == "grant":
        if not wait_for(lambda: state["link"]):
            log({"note": "no link"})
            return
        session = b64(16)
        binding = {"link": state["link"], "session": session, "source": b64(16), "grantEpoch": "1",
                   "sourceEpoch": "1", "protectionEpoch": "1"}
        g = base("grant")
        g.update({"request": b64(16), "binding": binding, "scope": "display",
                  "limits": {"headerBytes": 4096, "frameBytes": 2097152, "longEdge": 2560, "pixels": 4000000,
                             "defaultFps": 5, "maxFps": 10, "bytesPerSecond": 8388608}})
        data = open(jpeg_path, "rb").read()

        def frame(n):
            f = {"type": "frame", "v": 1, "binding": binding, "frameSeq": str(n), "capturedMonoMs": str(n * 50),
                 "width": 32, "height": 24, "codec": "jpeg", "launch": launch, "connection": connection}
            frames.sendall(record(f, data))

        # Capture starts with the user's consent: the first frame goes out
        # before the grant is in force on the other side.
        frame(1)
        send(g)
        log({"note": "grant sent", "session": session})
        seq = 1
        # Frames until the test ends the scenario by revoking.
        while not os.path.exists(os.path.join(folder, "revoke-now")):
            seq += 1
            try:
                frame(seq)
            except OSError:
                return
            time.sleep(0.05)
        rv = base("revoke")
        rv.update({"request": b64(16), "link": state["link"], "session": session, "reason": "paused"})
        send(rv)
        log({"note": "revoke sent"})
        # A frame captured as the revoke went out, arriving after the grant
        # has ended.
        try:
            frame(seq + 1)
        except OSError:
            return
        log({"note": "late frame sent"})


threading.Thread(target=play, daemon=True).start()
sys.stdin.read()
