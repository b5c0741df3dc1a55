#!/usr/bin/python3
"""WebSocket clients of the API server for the tests: one scenario per run, the findings as one
JSON line on standard output.

    ws_client.py echo ws://127.0.0.1:PORT/            the websockets library: one echo request
    ws_client.py size ws://127.0.0.1:PORT/ N          the websockets library: N request bytes
    ws_client.py raw-keepalive 127.0.0.1 PORT         a hand-made upgrade whose Connection header
                                                      is "keep-alive, Upgrade", then one echo
    ws_client.py raw-split 127.0.0.1 PORT             the upgrade request in two writes, then
                                                      one echo

Findings: "answers" (parsed responses), "close" (the close code the server sent, or null),
for the raw scenarios also "status" (the reply's status line), "accept" (whether
Sec-WebSocket-Accept matches the key) and "ended" (the connection ended without a frame).
"""
import asyncio
import base64
import hashlib
import json
import os
import socket
import struct
import sys
import time

import websockets

ECHO = json.dumps({"request": "echo", "parameters": {"text": "hello", "n": 7}})
GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def sized_request(size):
    # An envelope key the server ignores takes up the rest, so the answer stays small.
    head = '{"request":"echo","parameters":{"text":"hello","n":7},"pad":"'
    tail = '"}'
    return head + "x" * (size - len(head) - len(tail)) + tail


async def library(url, text):
    findings = {"answers": [], "close": None}
    async with websockets.connect(url, origin="http://localhost", max_size=None,
                                  ping_interval=None) as ws:
        await ws.send(text)
        try:
            findings["answers"].append(json.loads(await asyncio.wait_for(ws.recv(), 20)))
        except websockets.exceptions.ConnectionClosed as closed:
            findings["close"] = closed.code
    return findings


def recv_exactly(sock, count):
    data = b""
    while len(data) < count:
        chunk = sock.recv(count - len(data))
        if not chunk:
            raise EOFError("connection ended")
        data += chunk
    return data


def recv_frame(sock):
    first, second = recv_exactly(sock, 2)
    length = second & 0x7F
    if length == 126:
        (length,) = struct.unpack(">H", recv_exactly(sock, 2))
    elif length == 127:
        (length,) = struct.unpack(">Q", recv_exactly(sock, 8))
    return first & 0x0F, recv_exactly(sock, length)


def send_text(sock, text):
    payload = text.encode()
    mask = os.urandom(4)
    header = bytes([0x81])
    if len(payload) < 126:
        header += bytes([0x80 | len(payload)])
    else:
        header += bytes([0x80 | 126]) + struct.pack(">H", len(payload))
    sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))


def raw(host, port, connection_header, split):
    key = base64.b64encode(os.urandom(16)).decode()
    request = ("GET / HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: %s\r\n"
               "Origin: http://localhost\r\nSec-WebSocket-Version: 13\r\n"
               "Sec-WebSocket-Key: %s\r\n\r\n" % (host, port, connection_header, key)).encode()
    findings = {"answers": [], "close": None}
    with socket.create_connection((host, port), timeout=20) as sock:
        if split:
            cut = request.index(b"Origin")
            sock.sendall(request[:cut])
            time.sleep(0.2)
            sock.sendall(request[cut:])
        else:
            sock.sendall(request)
        reply = b""
        while b"\r\n\r\n" not in reply:
            chunk = sock.recv(4096)
            if not chunk:
                break
            reply += chunk
        lines = reply.decode("latin-1").split("\r\n")
        findings["status"] = lines[0]
        expected = base64.b64encode(hashlib.sha1((key + GUID).encode()).digest()).decode()
        findings["accept"] = any(line.lower().startswith("sec-websocket-accept:") and
                                 line.split(":", 1)[1].strip() == expected for line in lines)
        try:
            send_text(sock, ECHO)
            while True:
                opcode, payload = recv_frame(sock)
                if opcode == 0x1:
                    findings["answers"].append(json.loads(payload))
                    break
                if opcode == 0x8:
                    findings["close"] = struct.unpack(">H", payload[:2])[0] if payload else None
                    break
        except (EOFError, ConnectionError):
            findings["ended"] = True
    return findings


def main():
    scenario = sys.argv[1]
    if scenario == "echo":
        findings = asyncio.run(library(sys.argv[2], ECHO))
    elif scenario == "size":
        findings = asyncio.run(library(sys.argv[2], sized_request(int(sys.argv[3]))))
    elif scenario == "raw-keepalive":
        findings = raw(sys.argv[2], int(sys.argv[3]), "keep-alive, Upgrade", False)
    elif scenario == "raw-split":
        findings = raw(sys.argv[2], int(sys.argv[3]), "Upgrade", True)
    else:
        sys.exit("unknown scenario " + scenario)
    print(json.dumps(findings))


main()
