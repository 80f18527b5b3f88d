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
import fcntl
import json
import os
import socket
import struct
import sys
import termios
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
    if lane == "frames" and scenario == "foreign-frames":
        continue
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.bind(os.path.join(folder, lane + ".sock"))
    s.listen(1)
    listeners[lane] = s

if scenario == "foreign-frames":
    # Another process listens on the frames lane and answers its hello: its
    # peer is not the process the bootstrap record names.
    ready_r, ready_w = os.pipe()
    if os.fork() == 0:
        os.close(1)  # the bootstrap channel must end with the record
        os.close(ready_r)
        child = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        child.bind(os.path.join(folder, "frames.sock"))
        child.listen(1)
        os.write(ready_w, b"x")
        os.close(ready_w)
        conn, _ = child.accept()
        hello(conn, "frames")
        sys.stdin.read()
        os._exit(0)
    os.close(ready_w)
    os.read(ready_r, 1)
    os.close(ready_r)

boot = json.dumps({"v": 1, "launch": launch, "safetyPath": os.path.join(folder, "safety.sock"),
                   "framesPath": os.path.join(folder, "frames.sock"), "challenge": challenge,
                   "parentAuditToken": token()}).encode()
out = os.fdopen(1, "wb")
out.write(struct.pack(">I", len(boot)) + boot)
out.flush()
out.close()

safety, _ = listeners["safety"].accept()
hello(safety, "safety")
if scenario == "foreign-frames":
    frames = None
else:
    frames, _ = listeners["frames"].accept()
    hello(frames, "frames")

state = {"seq": 0, "received": "0", "echoed": 0, "link": None, "revokes": [], "acked": 0, "stop_beats": False,
         "echo": True, "echo_offset": 0, "granted": False,
         "ack": {"ack-none": "none", "ack-wrong": "wrong", "ack-twice": "twice", "frame-before-ack": "manual",
                 "foreign-frame-before-ack": "manual"}.get(scenario, "once")}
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
        hb["echo"] = str(int(state["received"]) + state["echo_offset"]) if state["echo"] else "0"
        try:
            send(hb)
        except OSError:
            return


def acknowledge(r, wrong=False, twice=False):
    ack = base("revoked")
    ack.update({"request": b64(16) if wrong else r["request"], "link": r["link"], "session": r["session"]})
    send(ack)
    if twice:
        send(ack)
    state["acked"] += 1
    log({"note": "acked"})


def taken_by_client():
    # Waits until the client has handled every safety record sent so far:
    # its heartbeats echo a beat sent after them.
    target = state["seq"] + 1
    return wait_for(lambda: state["echoed"] >= target)


def reader():
    try:
        while True:
            r = read_record(safety)
            log(r)
            if r["type"] == "heartbeat":
                state["received"] = r["seq"]
                state["echoed"] = int(r["echo"])
            elif r["type"] == "link":
                state["link"] = r["link"]
            elif r["type"] == "granted":
                state["granted"] = True
            elif r["type"] == "revoke":
                state["revokes"].append(r)
                if state["ack"] in ("none", "manual"):
                    continue
                acknowledge(r, wrong=state["ack"] == "wrong", twice=state["ack"] == "twice")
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


def beat(seq, echo):
    hb = base("heartbeat")
    hb.update({"seq": str(seq), "echo": str(echo)})
    send(hb)


def unread(conn):
    # What the peer has not yet taken off a Unix socket.
    return struct.unpack("i", fcntl.ioctl(conn.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]


def quiet_beats():
    # The regular beats stop; a beat in flight goes out first.
    state["stop_beats"] = True
    time.sleep(0.3)


def random_grant(link):
    g = base("grant")
    g.update({"request": b64(16),
              "binding": {"link": link, "session": b64(16), "source": b64(16), "grantEpoch": "1",
                          "sourceEpoch": "1", "protectionEpoch": "1"},
              "scope": "display",
              "limits": {"headerBytes": 4096, "frameBytes": 2097152, "longEdge": 2560, "pixels": 4000000,
                         "defaultFps": 5, "maxFps": 10, "bytesPerSecond": 8388608}})
    return g


def play():
    if scenario in ("repeat-seq", "echo-ahead", "echo-lower"):
        # Heartbeats out of order, after the client has become ready.
        wait_for(lambda: int(state["received"]) >= 2)
        quiet_beats()
        state["seq"] += 1
        beat(state["seq"], state["received"])
        if scenario == "repeat-seq":
            beat(state["seq"], state["received"])
        elif scenario == "echo-ahead":
            state["echo_offset"] = 1000
            state["seq"] += 1
            beat(state["seq"], int(state["received"]) + 1000)
        else:
            state["seq"] += 1
            beat(state["seq"], 0)
        log({"note": "odd beat sent"})
        # Beats go on as before (an echo ahead stays ahead), so that only the
        # odd beat can end the client.
        state["stop_beats"] = False
    elif scenario in ("ack-none", "ack-wrong", "ack-twice"):
        # A grant for a link the client never announced: refused, so the
        # client sends a revoke of its own, which is acknowledged as the
        # scenario says.
        wait_for(lambda: int(state["received"]) >= 2)
        send(random_grant(b64(16)))
        log({"note": "grant sent"})
    elif scenario == "flood":
        # Revokes that name the current state (no link, no session), each
        # answered with a "revoked": 16 at once, and two more once the
        # reader's budget has room again. Sent right after an echo rose.
        wait_for(lambda: int(state["received"]) >= 2)
        quiet_beats()
        last = state["received"]
        wait_for(lambda: state["received"] != last)
        state["seq"] += 1
        beat(state["seq"], state["received"])
        for i in range(18):
            # The reader takes 16 records at once and 16 a second.
            if i in (0, 16):
                time.sleep(0.25)
            rv = base("revoke")
            rv.update({"request": b64(16), "link": None, "session": None, "reason": "paused"})
            send(rv)
        # The client handles each record before it reads the next: once a
        # beat sent after the flood is off the socket, every revoke has been
        # answered. A client that stopped may leave it there.
        try:
            state["seq"] += 1
            beat(state["seq"], state["received"])
        except OSError:
            pass
        wait_for(lambda: unread(safety) == 0)
        log({"note": "flood read"})
        state["stop_beats"] = False
    elif scenario == "silent":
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
    elif scenario in ("grant", "early-frame", "stale-frame", "late-frame", "frame-before-ack",
                      "foreign-frame-before-ack"):
        # "grant" is a provider that keeps the rules: frames only while the
        # grant is in force. The others send one frame outside it, but
        # "frame-before-ack" sends a frame of the grant the client has just
        # ended before it acknowledges the end, which is no fault.
        if not wait_for(lambda: state["link"]):
            log({"note": "no link"})
            return
        g = random_grant(state["link"])
        binding, session = g["binding"], g["binding"]["session"]
        data = open(jpeg_path, "rb").read()

        def frame(n, of=binding):
            f = {"type": "frame", "v": 1, "binding": of, "frameSeq": str(n), "capturedMonoMs": str(n * 50),
                 "width": 32, "height": 24, "codec": "jpeg", "launch": launch, "connection": connection}
            frames.sendall(record(f, data))

        if scenario == "early-frame":
            # A frame with no grant at all.
            frame(1)
            log({"note": "early frame sent"})
            return
        send(g)
        log({"note": "grant sent", "session": session})
        if not wait_for(lambda: state["granted"]):
            return
        seq = 0
        if scenario in ("frame-before-ack", "foreign-frame-before-ack"):
            # Once the client has ended the grant (the test revokes).
            if not wait_for(lambda: state["revokes"]):
                return
            try:
                if scenario == "frame-before-ack":
                    frame(1)
                else:
                    frame(1, dict(binding, source=b64(16)))
            except OSError:
                return
            log({"note": "late frame sent"})
            acknowledge(state["revokes"][0])
            if taken_by_client():
                log({"note": "ack taken"})
            return
        # Frames until the test ends the scenario by revoking.
        while not os.path.exists(os.path.join(folder, "revoke-now")):
            seq += 1
            try:
                if scenario == "stale-frame" and seq == 3:
                    frame(seq, dict(binding, source=b64(16)))
                    log({"note": "stale frame sent"})
                else:
                    frame(seq)
            except OSError:
                return
            time.sleep(0.05)
        rv = base("revoke")
        rv.update({"request": b64(16), "link": state["link"], "session": session, "reason": "paused"})
        send(rv)
        log({"note": "revoke sent"})
        if scenario == "late-frame":
            # Once the client has ended the grant (its own revoke says so)
            # and has taken the acknowledgement of that end.
            if not wait_for(lambda: state["acked"]) or not taken_by_client():
                return
            try:
                frame(seq + 1)
            except OSError:
                return
            log({"note": "late frame sent"})


threading.Thread(target=play, daemon=True).start()
sys.stdin.read()
