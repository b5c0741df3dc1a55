#!/usr/bin/python3
"""Splits a byte stream of native API frames read from standard input.

Each frame: a 2-character tag, its payload length as 8 hex digits, the payload. A "QZ" payload
is the message's length as 8 hex digits and then the message in zlib's format. The messages go
to standard output one after the other (so jq reads them as a stream of values); one line
"TAG payload-length message-length" per frame goes to the file named by the only argument.
Bytes after the last whole frame are reported there as "rest N".
"""
import sys
import zlib


def main():
    data = sys.stdin.buffer.read()
    out = sys.stdout.buffer
    with open(sys.argv[1], "w") as frames:
        at = 0
        while len(data) - at >= 10:
            tag = data[at:at + 2].decode("latin-1")
            length = int(data[at + 2:at + 10], 16)
            payload = data[at + 10:at + 10 + length]
            if len(payload) < length:
                break
            at += 10 + length
            if tag == "QZ":
                expected = int(payload[:8], 16)
                message = zlib.decompress(payload[8:])
                if len(message) != expected:
                    sys.exit("QZ frame announces %d bytes, holds %d" % (expected, len(message)))
            else:
                message = payload
            frames.write("%s %d %d\n" % (tag, length, len(message)))
            out.write(message)
            out.write(b"\n")
        if at < len(data):
            frames.write("rest %d\n" % (len(data) - at))


main()
