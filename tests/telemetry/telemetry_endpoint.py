#!/usr/bin/env python3
# A telemetry endpoint for the tests, written apart from the C++ code so that it checks the
# wire format independently: a TLS listener on 127.0.0.1 that answers the first framed request
# with success (padded by --answer-pad bytes, followed by a stray byte with --chatter) and then
# decodes every raw packet. One line per event on stdout:
#   port N
#   handshake ok | handshake failed <reason>
#   request <tag> <the request's JSON, compact, keys in their order>
#   packet <hex of the whole packet>
#   decoded <version> <length> | <time> <event hex> <reserved> <entry length> <type:value>... | ...
#   closed <bytes left over that made no whole packet>
# Values: integers in decimal, floats by repr, bools 0/1, texts as hex of their bytes.
import argparse
import json
import socket
import ssl
import struct
import sys
import zlib


def emit(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            return data, False
        data += chunk
    return data, True


ANSWER_PAD = 0
CHATTER = b""

INTS = {2: "<b", 3: "<B", 4: "<h", 5: "<H", 6: "<i", 7: "<I", 8: "<q", 9: "<Q"}


def decode_fields(data):
    out = []
    i = 0
    while i < len(data):
        t = data[i]
        i += 1
        if t == 0:
            v = "-"
        elif t == 1:
            v = str(data[i])
            i += 1
        elif t in INTS:
            v = str(struct.unpack_from(INTS[t], data, i)[0])
            i += struct.calcsize(INTS[t])
        elif t == 10:
            v = repr(struct.unpack_from("<f", data, i)[0])
            i += 4
        elif t == 11:
            v = repr(struct.unpack_from("<d", data, i)[0])
            i += 8
        elif t == 12:
            v = ""
        elif t == 13:
            j = i
            while not data[j] & 0x80:
                j += 1
            v = (data[i:j] + bytes([data[j] & 0x7F])).hex()
            i = j + 1
        elif t == 14:
            n = data[i]
            v = data[i + 1:i + 1 + n].hex()
            i += 1 + n
        elif t == 15:
            (n,) = struct.unpack_from("<H", data, i)
            v = data[i + 2:i + 2 + n].hex()
            i += 2 + n
        else:
            raise ValueError("unknown field type %d" % t)
        out.append("%d:%s" % (t, v))
    if i != len(data):
        raise ValueError("fields overrun their entry")
    return out


def decode_packet(packet):
    version, length = struct.unpack_from("<HH", packet, 0)
    parts = ["%d %d" % (version, length)]
    body = packet[4:]
    i = 0
    while i < len(body):
        time, event, reserved, n = struct.unpack_from("<QIHH", body, i)
        fields = body[i + 16:i + 16 + n]
        if len(fields) != n:
            raise ValueError("entry longer than its packet")
        parts.append(" ".join(["%d %08x %d %d" % (time, event, reserved, 16 + n)] +
                              decode_fields(fields)))
        i += 16 + n
    return " | ".join(parts)


def serve(conn):
    header, ok = recv_exact(conn, 10)
    if not ok:
        emit("closed %d" % len(header))
        return
    tag = header[:2].decode("ascii")
    payload, ok = recv_exact(conn, int(header[2:], 16))
    if tag.endswith("Z"):
        payload = zlib.decompress(payload[8:])
    emit("request %s %s" % (tag, json.dumps(json.loads(payload))))
    answer = b'{"success": true, "message": "", "pad": "%s"}' % (b"x" * ANSWER_PAD)
    conn.sendall(b"LS%08x" % len(answer) + answer + CHATTER)
    while True:
        head, ok = recv_exact(conn, 4)
        if not ok:
            emit("closed %d" % len(head))
            return
        (_, length) = struct.unpack("<HH", head)
        body, ok = recv_exact(conn, length)
        if not ok:
            emit("closed %d" % (4 + len(body)))
            return
        emit("packet " + (head + body).hex())
        emit("decoded " + decode_packet(head + body))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--answer-pad", type=int, default=0,
                        help="bytes of padding that make the answer this much longer")
    parser.add_argument("--chatter", action="store_true",
                        help="send a byte behind the answer, in the same write")
    args = parser.parse_args()
    global ANSWER_PAD, CHATTER
    ANSWER_PAD = args.answer_pad
    CHATTER = b"x" if args.chatter else b""
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(4)
    emit("port %d" % listener.getsockname()[1])
    while True:
        raw, _ = listener.accept()
        try:
            conn = context.wrap_socket(raw, server_side=True)
        except (ssl.SSLError, OSError) as e:
            emit("handshake failed %s" % getattr(e, "reason", e))
            raw.close()
            continue
        emit("handshake ok")
        try:
            serve(conn)
        except (ssl.SSLError, OSError) as e:
            emit("closed error %s" % e)
        conn.close()


if __name__ == "__main__":
    main()
