#!/usr/bin/python3
"""WebSocket servers on 127.0.0.1 for the ws capability's tests.

Prints "ws <port> wss <port> raw <port>" once listening, then serves until
standard input closes. With a certificate and key as arguments the wss
server uses them.

ws/wss paths:
  /echo            echoes every message; answers a close with the same close
  /headers         sends the request's headers as JSON [[name, value], ...],
                   then echoes
  /close/<code>/<reason>  closes at once with that code and reason
  /big/<n>         sends one binary message of n bytes, then echoes
  /403             refuses the handshake with 403
Raw paths (hand-made handshakes):
  /badproto        101 naming a subprotocol nobody offered
  /ext             101 naming an extension nobody offered
  /silent          101, then reads and never answers anything
  /hang            never answers the handshake
"""
import asyncio
import base64
import hashlib
import http
import json
import ssl
import sys

import websockets
import websockets.legacy.server

GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


async def handler(ws, path):
    if path == "/headers":
        await ws.send(json.dumps([[k, v] for k, v in ws.request_headers.raw_items()]))
    elif path.startswith("/close/"):
        _, _, code, reason = path.split("/", 3)
        await ws.close(int(code), reason)
        return
    elif path.startswith("/big/"):
        await ws.send(b"x" * int(path[len("/big/"):]))
    try:
        async for msg in ws:
            await ws.send(msg)
    except websockets.ConnectionClosed:
        pass


async def process_request(path, headers):
    if path == "/403":
        return http.HTTPStatus.FORBIDDEN, [], b"no\n"
    return None


def select_subprotocol(client, server):
    return client[0] if client and client[0] in server else None


async def raw(reader, writer):
    head = b""
    while b"\r\n\r\n" not in head:
        data = await reader.read(4096)
        if not data:
            writer.close()
            return
        head += data
    lines = head.decode("latin-1").split("\r\n")
    path = lines[0].split(" ")[1]
    key = ""
    for line in lines[1:]:
        if line.lower().startswith("sec-websocket-key:"):
            key = line.split(":", 1)[1].strip()
    if path == "/hang":
        await reader.read()
        writer.close()
        return
    accept = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
    extra = ""
    if path == "/badproto":
        extra = "Sec-WebSocket-Protocol: other\r\n"
    elif path == "/ext":
        extra = "Sec-WebSocket-Extensions: permessage-deflate\r\n"
    writer.write(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                  "Sec-WebSocket-Accept: %s\r\n%s\r\n" % (accept, extra)).encode())
    await writer.drain()
    while await reader.read(4096):
        pass
    writer.close()


async def main():
    kw = dict(process_request=process_request, select_subprotocol=select_subprotocol, subprotocols=["chat", "other"],
              max_size=None, compression=None)
    plain = await websockets.serve(handler, "127.0.0.1", 0, **kw)
    tls_port = 0
    if len(sys.argv) == 3:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[1], sys.argv[2])
        secure = await websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, **kw)
        tls_port = secure.sockets[0].getsockname()[1]
    rawsrv = await asyncio.start_server(raw, "127.0.0.1", 0)
    print("ws %d wss %d raw %d" % (plain.sockets[0].getsockname()[1], tls_port,
                                   rawsrv.sockets[0].getsockname()[1]), flush=True)
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)


asyncio.run(main())
