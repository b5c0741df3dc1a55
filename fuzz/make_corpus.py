#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<name>/.

Run again after changing a target's input layout; the files are kept in the repository so the
regression tests (Fuzz.<name>) run without this script. Seeds found by fuzzing are saved next to
these under their own names and are left alone.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def le16(v): return struct.pack('<H', v & 0xFFFF)
def le32(v): return struct.pack('<I', v & 0xFFFFFFFF)
def le64(v): return struct.pack('<Q', v & 0xFFFFFFFFFFFFFFFF)
def be16(v): return struct.pack('>H', v & 0xFFFF)
def be32(v): return struct.pack('>I', v & 0xFFFFFFFF)
def f32(v): return struct.pack('<f', v)


def header(version, type_and_flags, session, value):
    return bytes([version, type_and_flags]) + le16(session) + le32(value)


def write(name, seeds):
    d = os.path.join(HERE, 'corpus', name)
    os.makedirs(d, exist_ok=True)
    for seed_name, data in seeds.items():
        if isinstance(data, str):
            data = data.encode('utf-8')
        with open(os.path.join(d, seed_name), 'wb') as f:
            f.write(data)


def json_seeds():
    return {
        'object': '{"name": "a", "type": 3, "ids": [1, 2, 3], "nested": {"x": null, "y": true}}',
        'request': '{"type":"transfer","path":"dir/f","sid":"S-1-22-1-1000","key":"AAECAwQFBgcICQoLDA0ODw==","limits":{"a":1,"b":2}}',
        'numbers': '[0, -0, 1.5, -1e308, 1.7976931348623157e308, 18446744073709551615, 18446744073709551616, -9223372036854775808, 4.9e-324, 1e-400]',
        'strings': b'["\\u0000tail", "\\ud83d\\ude00", "\\ud800", "\\"quoted\\"", "tab\\there", "\xff\xfe"]',
        'duplicate-key': '{"a": 1, "a": 2}',
        'nul-key': '{"a\\u0000b": 1, "a": 2}',
        'deep': '[' * 999 + ']' * 999,
        'too-deep': '[' * 1001 + ']' * 1001,
        'truncated': '{"name": "a", "list": [1, 2',
        'two-roots': '{} {}',
        'trailing-garbage': '[1] x',
        'empty': '',
        'nul-inside': b'{"a":1}\x00{"b":',
        'comment': '// x\n{"a": 1}',
        'nan': '[NaN, Infinity]',
        'unterminated-string': '"abc',
    }


def packetcheck_seeds():
    def setup(flags, file_size, files):
        return bytes([flags]) + le32(file_size) + bytes([file_size >> 32]) + le32(files)

    def dgram(data, selector=0, length=None):
        return bytes([selector]) + le16(len(data) if length is None else length) + data

    manifest_block = le32(0) + bytes(range(256))
    manifest = header(6, 0, 7, 100) + le32(600) + manifest_block
    last = header(6, 0, 7, 101) + le32(600) + le32(2) + bytes(600 - 512)
    file_data = header(6, 1, 7, 102) + le32(0) + bytes(256) + le32(1) + bytes(44)
    short_block = header(6, 1, 7, 103) + le32(0) + bytes(10)
    bad_block = header(6, 1, 7, 104) + le32(0xFFFFFFFF)
    truncated_entry = header(6, 1, 7, 105) + b'\x01\x00'
    control = b''.join(dgram(header(6, t, 7, 0)) for t in (2, 3, 5))
    read_report = header(6, 6, 7, 0) + le32(12 + 5) + le32(9) + le64(1) + b'oops!'
    read_report_huge = header(6, 6, 7, 0) + le32(0xFFFFFFFF) + le32(9) + le64(1)
    read_report_index = header(6, 6, 7, 0) + le32(12) + le32(9) + le64(1 << 40)
    write_ack = header(6, 7, 7, 0) + le32(16) + le64(0) + le64(0xFFFFFFFFFFFFFFFF)
    write_ack_huge = header(6, 7, 7, 0) + le32(0xFFFFFFF8)
    ping = header(6, 4, 0, 0) + b'\x01name\x00entry1\x00entry2\x00'
    ping_open = header(6, 4, 0, 0) + b'\x01name\x00entry'
    all_on = setup(0x1E, 1000, 3)
    return {
        'transfer': all_on + dgram(manifest) + dgram(last) + dgram(file_data) + control
        + dgram(read_report) + dgram(write_ack),
        'bad-entries': all_on + dgram(manifest) + dgram(short_block) + dgram(bad_block)
        + dgram(truncated_entry) + dgram(read_report_huge) + dgram(read_report_index)
        + dgram(write_ack_huge),
        'not-ready': setup(0x0E, 1000, 3) + dgram(manifest) + dgram(file_data),
        'refusing': setup(0x1A, 1000, 3) + dgram(manifest) + dgram(file_data, 4),
        'pings': setup(0, 0, 0) + dgram(ping) + dgram(ping_open) + dgram(header(6, 4, 0, 0))
        + dgram(header(6, 4, 0, 0) + b'\x01'),
        'versions': setup(0x03, 0, 0) + dgram(header(5, 0, 1, 0) + le32(10)) + dgram(b'\x07')
        + dgram(b'\x86' + bytes(20)) + dgram(b'\x06\x01') + dgram(b'', 1),
        'unknown-session': setup(0x02, 0, 0) + dgram(header(6, 1, 99, 0)) * 3
        + dgram(header(6, 1, 99, 0), 1),
        'manifest-sizes': setup(0x06, 0, 0) + dgram(header(6, 0, 1, 0) + le32(0))
        + dgram(header(6, 0, 2, 0) + le32(64 << 20 | 1)) + dgram(header(6, 0, 3, 0) + le32(64 << 20))
        + dgram(header(6, 0, 4, 0) + b'\x01\x00'),
        'open-fails': setup(0x04, 0, 0) + dgram(manifest),
        'huge-length': all_on + dgram(manifest, 0, 0xFFFF),
        'huge-stream': setup(0x1E, (1 << 40) - 1, 0xFFFFFFFF) + dgram(manifest)
        + dgram(header(6, 1, 7, 0) + le32(0xFFFFFFFF) + bytes(255) + le32(0xFFFFFFFE) + bytes(256)),
        'truncated-setup': b'\x1e\x00\x10',
    }


def ack_seeds():
    def common(version, b1, session=3, echoed=1234, delay=20, count=5000, limit=None):
        h = bytes([version, b1]) + le16(session) + le32(echoed) + le32(delay | (count << 11))
        if limit is not None:
            h += f32(limit)
        return h

    blocks = le32(1000)
    ranges = le32(0) + le32(10) + le32(20) + le32(999) + le32(5) + le32(4) + le32(0) + le32(1000)
    checksums = b'\x00' + b''.join(le32(i) for i in range(128))
    return {
        'manifest-ack': blocks + common(6, 0x81) + le64(0x1122334455667788) + ranges,
        'file-ack': blocks + common(6, 0x82 | 0x10) + ranges,
        'file-ack-checkpoint': blocks + common(6, 0x8A) + le32(77) + ranges,
        'file-ack-limit': blocks + common(6, 0xC2 | 0x30, limit=123456.0) + ranges,
        'limit-nan': blocks + common(6, 0xC2, limit=float('nan')),
        'limit-v5': blocks + common(5, 0xC2) + le32(0x3F800000),
        'complete-checksums': blocks + common(6, 0x83) + checksums,
        'complete-few-blocks': le32(3) + common(6, 0x83) + b'\x00' + le32(1) + le32(2) + le32(3),
        'complete-no-blocks': le32(0) + common(6, 0x83) + b'\x00',
        'complete-plain': blocks + common(6, 0x83),
        'busy': blocks + bytes([6, 0x85]) + le16(3) + b'\x00\x00' + le16(10) + le16(100),
        'busy-short': blocks + bytes([6, 0x85]) + le16(3),
        'ragged-ranges': blocks + common(6, 0x82) + le32(1) + le32(2) + le32(3),
        'truncated-header': blocks + common(6, 0x82)[:9],
        'manifest-ack-short': blocks + common(6, 0x81) + le32(1),
        'unexpected-type': blocks + bytes([6, 0x86]) + bytes(10),
        'max-blocks': le32(0xFFFFFFFF) + common(6, 0x82) + le32(0xFFFFFFFE) + le32(0xFFFFFFFE),
        'ping-response': blocks + bytes([6, 0x84]) + le16(0) + bytes(12) + le64(9)
        + b'\x01list\x00a\x00bb\x00',
        'ping-response-open': blocks + bytes([6, 0x84]) + le16(0) + bytes(12) + le64(9)
        + b'\x04list\x00abc',
        'ping-response-kind2': blocks + bytes([6, 0x84]) + le16(0) + bytes(12) + le64(9) + b'\x02',
        'encrypted': blocks + b'\x86\x82' + bytes(10),
        'empty': b'',
    }


def error_seeds():
    def packet(version, session, code, flags, index, message, length=None, instance=0xABCDEF):
        n = len(message) if length is None else length
        return (bytes([version, 0x80]) + le16(session) + bytes([code, flags]) + le16(n)
                + le64(index) + le64(instance) + message)

    whole = 0xFFFFFFFFFFFFFFFF
    per_file = 0x02
    return {
        'fail-transfer': b'\x00' + le32(5) + packet(6, 3, 4, 0, whole, b'Path error: no such dir'),
        'file-failed': b'\x02' + le32(5) + packet(6, 3, 9, per_file, 2, b'disk full'),
        'read-error-acks': b'\x02' + le32(5) + packet(6, 3, 2, 4, whole, le64(0) + le64(4) + le64(whole)),
        'read-error-acks-bad': b'\x02' + le32(5) + packet(6, 3, 2, 4, whole, le64(0) + le64(5)),
        'bad-index': b'\x00' + le32(5) + packet(6, 3, 4, 0, 5, b''),
        'message-too-long': b'\x00' + le32(5) + packet(6, 3, 4, 0, whole, b'abc', 0xFFFF),
        'version-error': b'\x00' + le32(5) + packet(6, 0, 0, 0, whole, b''),
        'version-error-v5': b'\x01' + le32(5) + packet(6, 0, 0, 0, whole, b''),
        'session-error': b'\x00' + le32(5) + packet(6, 3, 1, 0, whole, b''),
        'not-resumable': b'\x00' + le32(5) + packet(6, 3, 15, 0, whole, b''),
        'unknown-code': b'\x00' + le32(5) + packet(6, 3, 200, 0, whole, b'?'),
        'short': b'\x00' + le32(5) + packet(6, 3, 4, 0, whole, b'')[:20],
        'read-report': b'\x00' + le32(5) + header(6, 6, 3, 99) + le32(12 + 4) + le32(9) + le64(1) + b'oops',
        'read-report-whole': b'\x00' + le32(5) + header(6, 6, 3, 99) + le32(12) + le32(9) + le64(whole),
        'read-report-huge-length': b'\x00' + le32(5) + header(6, 6, 3, 99) + le32(0xFFFFFFFF) + le32(9) + le64(1),
        'read-report-short-length': b'\x00' + le32(5) + header(6, 6, 3, 99) + le32(11) + le32(9) + le64(1),
        'write-ack': b'\x00' + le32(5) + header(6, 7, 3, 99) + le32(16) + le64(0) + le64(4),
        'write-ack-ragged': b'\x00' + le32(5) + header(6, 7, 3, 99) + le32(12) + le64(0) + le32(0),
        'write-ack-huge-length': b'\x00' + le32(5) + header(6, 7, 3, 99) + le32(0xFFFFFFF8),
        'write-ack-bad-index': b'\x00' + le32(5) + header(6, 7, 3, 99) + le32(8) + le64(5),
        'no-files': b'\x03' + le32(0) + packet(6, 3, 9, per_file, 0, b'x'),
        'empty': b'',
    }


def manifest_seeds():
    text = '{"files": [{"path": "a/b", "size": 10}], "version": 3}'
    z = zlib.compress(text.encode())
    big = zlib.compress(b'x' * 200000)
    return {
        'valid': le32(len(text)) + z,
        'empty-text': le32(0) + zlib.compress(b''),
        'large': le32(200000) + big,
        'stated-longer': le32(len(text) + 1) + z,
        'stated-shorter': le32(len(text) - 1) + z,
        'stated-huge': le32(0xFFFFFFFF) + z,
        'stated-limit': le32(1 << 30) + big,
        'truncated': le32(len(text)) + z[:len(z) // 2],
        'no-data': le32(5),
        'prefix-cut': b'\x05\x00',
        'raw-deflate': le32(len(text)) + zlib.compress(text.encode())[2:-4],
        'trailing': le32(len(text)) + z + b'extra bytes',
        'garbage': le32(16) + b'\x78\x9c\xff\xff\xff\xff',
        'empty': b'',
    }


def winsid_seeds():
    return {
        'user': 'S-1-22-1-1000', 'group': 'S-1-22-2-0', 'root': 'S-1-22-1-0',
        'everyone': 'S-1-1-0', 'admins': 'S-1-5-32-544', 'lower': 's-1-5-18',
        'hex-authority': 'S-1-0x123456789ABC-1-2', 'max-authority': 'S-1-281474976710655-4294967295',
        'over-authority': 'S-1-281474976710656', 'over-sub': 'S-1-5-4294967296',
        'fifteen': 'S-1-5' + '-1' * 15, 'sixteen': 'S-1-5' + '-1' * 16,
        'no-subs': 'S-1-5', 'revision-2': 'S-2-5-18', 'trailing-dash': 'S-1-5-',
        'double-dash': 'S-1--5', 'sign': 'S-1-5-+1', 'nul': b'S-1-5-18\x00-1',
        'long-digits': 'S-1-5-' + '0' * 40 + '1', 'empty': '', 'prefix': 'S-',
    }


def base64_seeds():
    return {
        'key': 'AAECAwQFBgcICQoLDA0ODw==', 'one-pad': 'YWI=', 'no-pad': 'YWJj',
        'pads-only': '====', 'pad-first': '=AAA', 'bad-chars': 'A*B-', 'short': 'YW',
        'ragged': 'YWJjZ', 'spaces': 'YW Jj', 'empty': '', 'binary': bytes(range(256)),
    }


def responsefile_seeds():
    server = b'\x00'
    relay = b'\x01'
    long_form = 2
    return {
        'server': server + b'--api-port 8080\n--log "/tmp/q log.txt"\n--transfer-min-cipher none\n',
        'server-option-form': bytes([long_form]) + b"--api-port=9000 --trigger-dir '/tmp/t'\r\n",
        'server-bom': server + b'\xef\xbb\xbf--api-port 1\n',
        'server-bad-number': server + b'--api-port -1',
        'server-unknown': server + b'--no-such-option 1',
        'server-missing-value': server + b'--api-port',
        'server-prefix': server + b'--api-p 80',
        'server-cache': server + b'--max-cloud-cache-size 5',
        'server-nested': server + b'@/etc/passwd',
        'server-unbalanced-quote': server + b'--log "unterminated',
        'server-mixed-quotes': server + b'--log "it\'s" --log \'say "hi"\'',
        'relay': relay + b'--control-port 8887 --allow-client 10.0.0.0/8 --allow-client 127.0.0.1',
        'relay-bad-cidr': relay + b'--allow-client 10.0.0.0/33',
        'relay-bad-port': relay + b'--control-port 70000',
        'relay-long': bytes([1 | long_form]) + b'--log= --allow-client=192.168.1.1/24',
        'relay-positional': relay + b'stray words',
        'empty': server,
        'nothing': b'',
    }


def relayframe_seeds():
    def hello(bind=0x7F000001, port=0, peer=0, peer_port=0):
        return (b'\x00' + bytes(3) + be32(bind) + be16(port) + bytes(2) + le32(65536)
                + le32(65536) + be32(peer) + be16(peer_port) + bytes(2))

    def data(address, port, payload, length=None):
        n = len(payload) if length is None else length
        return b'\x01' + bytes(3) + be32(address) + be16(port) + le16(n) + payload

    h = hello()
    return {
        'peer-frames': h + data(0, 0, b'hello') + data(0, 0, b'') + data(0, 0, bytes(1500)),
        'addressed': h + data(0x7F000001, 9, b'to an address') + data(0, 0, b'after'),
        'second-hello': h + hello() + data(0, 0, b'x'),
        'too-big': h + data(0, 0, b'', 1501) + data(0, 0, b'never'),
        'huge-length': h + data(0, 0, b'abc', 0xFFFF),
        'truncated-header': h + data(0, 0, b'')[:7],
        'truncated-payload': h + data(0, 0, b'abcdef')[:15],
        'unknown-type': h + b'\x02' + bytes(20),
        'bad-hello': b'\x01' + h[1:] + data(0, 0, b'x'),
        'hello-only': h,
        'hello-cut': h[:20],
    }


def relayclient_seeds():
    def data(address, port, payload, length=None):
        n = len(payload) if length is None else length
        return b'\x01' + bytes(3) + be32(address) + be16(port) + le16(n) + payload

    return {
        'frames': data(0x0A000001, 8886, b'datagram') + data(0x7F000001, 1, b'')
        + data(0xC0A80001, 65535, bytes(1500)),
        'too-big': data(0x0A000001, 1, b'ok') + data(0, 0, b'', 1501) + data(0, 0, b'never'),
        'huge-length': data(0x0A000001, 1, b'abc', 0xFFFF),
        'hello-from-server': data(0x0A000001, 1, b'ok') + b'\x00' + bytes(27),
        'unknown-type': b'\x05' + bytes(11),
        'truncated-header': data(0x0A000001, 1, b'ok') + data(0, 0, b'')[:5],
        'truncated-payload': data(0x0A000001, 1, b'abcdef')[:14],
        'empty': b'',
    }


def relaycidr_seeds():
    return {
        'address': '127.0.0.1', 'block': '10.0.0.0/8', 'host-bits': '10.1.2.3/16',
        'zero': '0.0.0.0/0', 'all-ones': '255.255.255.255/32', 'prefix-33': '10.0.0.0/33',
        'octet-256': '256.1.1.1', 'leading-zero': '010.0.0.1', 'prefix-zero': '10.0.0.0/08',
        'three-octets': '10.0.0', 'five-octets': '1.2.3.4.5', 'sign': '+1.2.3.4',
        'trailing-slash': '1.2.3.4/', 'spaces': ' 1.2.3.4', 'long-digits': '1.2.3.0004',
        'nul': b'1.2.3.4\x00/8', 'empty': '',
    }


def relayhello_seeds():
    def hello(bind=0x7F000001, port=0, recv=0, send=0, peer=0, peer_port=0, kind=0):
        return (bytes([kind]) + bytes(3) + be32(bind) + be16(port) + bytes(2) + le32(recv)
                + le32(send) + be32(peer) + be16(peer_port) + bytes(2))

    cap = 64 << 20
    # The byte after the hello refuses socket steps: 1 bind, 2 buffers, 4 non-blocking, 8 connect.
    return {
        'receiver': hello(recv=5242880, send=229376),
        'sender-peer': hello(bind=0, port=40000, peer=0x0A000001, peer_port=8886),
        'any-port': hello(bind=0),
        'port-1': hello(port=1),
        'port-1023': hello(port=1023),
        'port-1024': hello(port=1024),
        'port-65535': hello(port=65535),
        'at-cap': hello(port=5000, recv=cap, send=cap),
        'over-cap': hello(port=5000, recv=cap + 1, send=cap),
        'huge-buffers': hello(recv=0x7FFFFFFF, send=0x7FFFFFFF),
        'max-buffers': hello(recv=0xFFFFFFFF, send=0xFFFFFFFF, peer=0x7F000001, peer_port=9),
        'low-port-huge-buffers': hello(port=80, recv=0x7FFFFFFF),
        'wrong-type': hello(kind=1),
        'wrong-type-low-port': hello(kind=0xFF, port=22),
        'bind-refused': hello(port=4000) + b'\x01',
        'buffers-refused': hello(recv=cap * 2) + b'\x02',
        'nonblocking-refused': hello() + b'\x04',
        'connect-refused': hello(peer=0x0A000001, peer_port=1) + b'\x08',
        'connect-refused-no-peer': hello() + b'\x08',
        'short': hello(port=2000)[:10],
        'empty': b'',
    }


def handshake_seeds():
    # Set-up bits: 1 only authorized, 2 A authorized, 4 client expects S, 3-4 server minimum,
    # 5-6 client minimum, 7 client key B.
    def step(kind, source=0):
        return bytes([kind | (source << 4)])

    def request(source=0, flags=0, hid=0x1234, extra=b''):
        return step(0, source) + bytes([flags]) + le16(hid) + extra

    def secured(source=0, damage=None):
        if damage is None:
            return step(1, source) + b'\x00'
        return step(1, source) + b'\x01' + le16(damage[0]) + bytes([damage[1]])

    def raw(data, source=0):
        return step(2, source) + le16(len(data)) + data

    def replay(which, source=0):
        return step(3, source) + bytes([which])

    def time(tenths):
        return step(9) + le16(tenths)

    def exchange(source=0, version1=False, key_b=False, hid=0x1234):
        flags = (1 if version1 else 0) | (4 if key_b else 0)
        return request(source, flags, hid) + request(source, flags | 2, hid) + secured(source)

    def start(version1=False):
        return step(4) + bytes([1 if version1 else 0])

    def cookie(flags=0, value=bytes(range(32))):
        return step(5) + bytes([flags]) + value

    def connect(flags=0, ciphers=0x1F, tag=7, extra=b''):
        return step(6) + bytes([flags, ciphers, tag]) + extra

    def server_secured(flags=0, damage=None):
        out = step(7) + bytes([flags | (1 if damage else 0)])
        if damage:
            out += le16(damage[0]) + bytes([damage[1]])
        return out

    def client_exchange(version1=False, ciphers=0x1F):
        return start(version1) + cookie() + connect(0, ciphers) + server_secured()

    not_a_point = b'\x04' + bytes(132)
    first_request = bytes([129, 0]) + le16(7) + le16(99) + bytes(430)
    return {
        'server-exchange': b'\x00' + exchange(),
        'server-authorized': b'\x03' + exchange(),
        'server-unauthorized': b'\x03' + exchange(key_b=True),
        'server-open-b': b'\x00' + exchange(key_b=True),
        'server-legacy': b'\x00' + exchange(version1=True),
        'server-legacy-min256': b'\x18' + exchange(version1=True),
        'server-min128-legacy': b'\x10' + exchange(version1=True),
        'server-repeats': b'\x00' + request() + request(flags=2) + request(flags=2) + secured()
        + secured() + replay(2),
        'server-damaged-request': b'\x00' + request() + request(flags=0x22, extra=le16(300) + b'\x01')
        + secured(),
        'server-damaged-header': b'\x00' + request() + request(flags=0x22, extra=le16(1) + b'\x01'),
        'server-damaged-secured': b'\x00' + request() + request(flags=2) + secured(damage=(40, 0x80))
        + secured(damage=(4, 1)) + secured(),
        'server-foreign-identity': b'\x00' + request() + request(flags=0x0A, extra=bytes(133)),
        'server-bad-ephemeral': b'\x00' + request(flags=0x10, extra=not_a_point)
        + request(flags=0x12, extra=not_a_point) + secured(),
        'server-pending-cap': b'\x00' + b''.join(request(i, 0, 0x100 + i) + request(i, 2, 0x100 + i)
                                                for i in range(4))
        + b''.join(secured(i) for i in range(4)),
        'server-replay-elsewhere': b'\x00' + request() + request(flags=2) + replay(1, 1) + secured()
        + replay(2, 1),
        'server-new-handshake': b'\x00' + exchange(hid=1) + exchange(hid=2) + request(flags=2, hid=2),
        'server-cookie-expired': b'\x00' + request() + time(210) + request(flags=2) + secured(),
        'server-cookie-aged': b'\x00' + request() + time(25) + request(flags=2) + secured(),
        'server-pending-expired': b'\x00' + request() + request(flags=2) + time(310) + secured(),
        'server-raw-first-request': b'\x00' + raw(first_request) + raw(first_request[:435])
        + raw(bytes([132, 0, 2, 0, 0x34, 0x12]) + bytes(76)) + raw(b'\x86' + bytes(30)),
        'client-exchange': b'\x00' + client_exchange(),
        'client-expects-s': b'\x04' + client_exchange(),
        'client-unexpected-key': b'\x04' + start() + cookie() + connect(flags=2),
        'client-foreign-identity': b'\x00' + start() + cookie() + connect(flags=4, extra=bytes(133)),
        'client-key-b': b'\x80' + client_exchange(),
        'client-rejected': b'\x00' + start() + cookie() + connect() + server_secured(flags=2),
        'client-damaged-connect': b'\x00' + start() + cookie() + connect(1, extra=le16(200) + b'\x01')
        + connect() + server_secured(),
        'client-damaged-secured': b'\x00' + start() + cookie() + connect()
        + server_secured(damage=(50, 0x10)) + server_secured(),
        'client-legacy': b'\x00' + client_exchange(version1=True, ciphers=0),
        'client-legacy-min256': b'\x60' + client_exchange(version1=True, ciphers=0),
        'client-no-aes256': b'\x00' + client_exchange(ciphers=0x1D),
        'client-version-switch': b'\x00' + start() + cookie(flags=1) + cookie() + connect(0, 0)
        + server_secured(),
        'client-cookie-mismatch': b'\x00' + start() + cookie(flags=2) + cookie(flags=4) + cookie()
        + connect() + server_secured(),
        'client-bad-ephemeral': b'\x00' + start() + cookie() + connect(flags=8, extra=not_a_point),
        'client-resends': b'\x00' + start() + time(15) + start() + cookie() + time(15) + start()
        + connect() + time(15) + start() + server_secured(),
        'client-timeout': b'\x00' + start() + time(160) + start() + start(),
        'client-raw': b'\x00' + start() + step(8) + le16(38) + bytes([130, 0, 2, 0]) + bytes(34)
        + step(8, 1) + le16(3) + b'\x85\x00\x00' + step(8) + le16(0),
        'both': b'\x07' + exchange() + client_exchange() + step(8) + le16(20) + b'\x88' + bytes(19),
        'empty': b'',
    }


def securedata_seeds():
    def sealed(cipher, payload, to_client=False, sequence=None, damage=(), other=False):
        out = bytes([0 | (4 if to_client else 0) | (8 if other else 0), cipher])
        out += b'\x00' if sequence is None else b'\x01' + le32(sequence)
        out += le16(len(payload)) + payload + bytes([len(damage)])
        for offset, mask in damage:
            out += le16(offset) + bytes([mask])
        return out

    def raw(data, fix=0, to_client=False):
        return bytes([1 | (4 if to_client else 0), fix]) + le16(len(data)) + data

    def replay(which, to_client=False):
        return bytes([2 | (4 if to_client else 0), which])

    def time(tens_of_ms, to_client=False):
        return bytes([3 | (4 if to_client else 0), 1]) + le16(tens_of_ms)

    def near_failure_limit(to_client=False):
        return bytes([3 | (4 if to_client else 0), 2])

    v2 = b'\x00\x1f\x09'
    every = b''.join(sealed(c, b'payload %d' % c) + sealed(c, b'to client %d' % c, True)
                     for c in range(5))
    return {
        'every-cipher': v2 + every,
        'legacy': b'\x01\x1f\x09' + every,
        'encrypted-only': b'\x00\x02\x09' + every,
        'clear-only': b'\x00\x04\x09' + every + raw(bytes(30), 0x05) + raw(bytes(30), 0x15),
        'damaged': v2 + sealed(1, b'abc', damage=((0, 1),)) + sealed(1, b'abc', damage=((1, 1),))
        + sealed(1, b'abc', damage=((2, 1),)) + sealed(1, b'abc', damage=((7, 1),))
        + sealed(3, b'abc', damage=((18, 1),)) + sealed(4, b'abc', damage=((20, 0x80),))
        + sealed(2, b'abc', damage=((18, 1),)) + sealed(0, b'cancelled', damage=((20, 6), (20, 6))),
        'replays': v2 + sealed(1, b'one') + sealed(1, b'two') + replay(0) + replay(1)
        + time(6100) + replay(0) + sealed(1, b'three'),
        'window': v2 + sealed(1, b'a', sequence=5) + time(60) + sealed(1, b'b', sequence=3)
        + time(60) + sealed(1, b'c', sequence=9) + time(6100) + sealed(1, b'd', sequence=4)
        + sealed(1, b'e', sequence=10),
        'sequence-zero': v2 + sealed(1, b'zero', sequence=0) + sealed(1, b'one')
        + sealed(1, b'zero again', sequence=0),
        'sequence-limit': v2 + sealed(1, b'last', sequence=0x7FFFFFFF)
        + sealed(1, b'beyond', sequence=0x80000000),
        'client-reset-point': v2 + sealed(1, b'near', True, 0x7FFFFBFF) + sealed(1, b'at', True, 0x7FFFFC00)
        + sealed(1, b'after', True),
        'client-clear-at-reset-point': v2 + sealed(2, b'clear', True, 0x7FFFFC00) + sealed(1, b'ok', True),
        'failure-limit': v2 + near_failure_limit(True) + raw(b'\x87\x09' + bytes(30), 0, True)
        + sealed(1, b'after', True) + near_failure_limit() + raw(b'\x87\x09' + bytes(30)),
        'stranger': v2 + sealed(1, b'from elsewhere', other=True) + sealed(1, b'from the peer'),
        'empty-payload': v2 + sealed(1, b'') + raw(b'\x88\x09' + bytes(16), 0) + raw(b'\x87\x09' + bytes(16)),
        'short': v2 + raw(b'\x87\x09' + bytes(15)) + raw(b'\x87') + raw(b''),
        'handshake-types': v2 + raw(bytes([129, 0, 2, 0]) + bytes(432)) + raw(bytes([132]) + bytes(81))
        + raw(bytes([130]) + bytes(37), 0, True),
        'largest': v2 + sealed(1, bytes(1182)) + sealed(4, bytes(1182), True),
        'bad-cipher': v2 + sealed(5, b'x') + sealed(7, b'y', True),
        'empty': b'',
    }


def discovery_seeds():
    def datagram(data, source=0, mode=3):
        return bytes([0, source, mode]) + le16(len(data)) + data

    def hello(payload, source=0, mode=3):
        return bytes([1, source, mode]) + payload

    def discovery(id_choice, source=0, mode=1, raw_id=None):
        out = bytes([2, source, mode, id_choice | (0x80 if raw_id is not None else 0)])
        return out + (le64(raw_id) if raw_id is not None else b'')

    def look(id_choice, timeout_ms=10000, raw_id=None):
        out = bytes([3, id_choice | (0x80 if raw_id is not None else 0)])
        return out + (le64(raw_id) if raw_id is not None else b'') + le32(timeout_ms)

    def replies():
        return b'\x04'

    def time(ms):
        return b'\x05' + le16(ms)

    magic = le64(0xE095F2BAFA1B697F)
    hello_text = b'\x7fQuorvelle Hello'
    return {
        'hellos': hello(b'A' * 16) + hello(b'B' * 16, 1) + hello(b'C' * 16) + replies()
        + hello(b'D' * 16) + replies() + time(1999) + replies() + time(1) + replies(),
        'hello-modes': hello(b'x' * 16, 0, 1) + hello(b'y' * 16, 1, 2) + replies(),
        'hello-unanswerable': hello(b'z' * 16, 4) + hello(b'z' * 16, 7) + hello(b'q' * 16, 2)
        + replies(),
        'discovered': look(0) + discovery(0, 2) + look(0) + look(0) + discovery(0, 3) + look(0),
        'not-awaited': discovery(1, 1) + look(1) + look(1),
        'timed-out': look(2, 100) + time(100) + look(2, 100) + time(1) + look(2, 100)
        + discovery(2) + look(2, 100),
        'raw-id': look(0, 5000, 0x1122334455667788) + discovery(0, 0, 1, 0x1122334455667788)
        + look(0, 5000, 0x1122334455667788),
        'discovery-mode-2': look(3) + discovery(3, 0, 2) + look(3),
        'sizes': datagram(magic + le64(1)) + datagram(magic + le64(1) + b'\x00')
        + datagram(magic[:7]) + datagram(hello_text + bytes(16)) + datagram(hello_text + bytes(15))
        + datagram(hello_text + bytes(17)) + datagram(b'') + datagram(bytes(1500)) + replies(),
        'bad-magic': look(1) + datagram(le64(0xE095F2BAFA1B697E) + le64(1)) + look(1),
        'empty': b'',
    }


def p521_key(scalar):
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    key = ec.derive_private_key(scalar, ec.SECP521R1())
    der = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                            serialization.NoEncryption())
    point = key.public_key().public_bytes(serialization.Encoding.X962,
                                          serialization.PublicFormat.UncompressedPoint)
    return der, point


def keytext_seeds():
    import base64
    from cryptography.hazmat.primitives import serialization
    from cryptography.hazmat.primitives.asymmetric import ec

    def b64(data):
        return base64.b64encode(data)

    scalar = 0x1234567890ABCDEF1234567890ABCDEF1234567890ABCDEF
    der, point = p521_key(scalar)
    version = b'\x00\x01'
    order = int('01FF' + 'FFFFFFFF' * 7 + 'FFFFFFFA' + '51868783BF2F966B7FCC0148F709A5D0'
                '3BB5C9B8899C47AEBB6FB71E91386409', 16)  # the group order of secp521r1
    scalar_bytes = scalar.to_bytes(66, 'big')
    zero_scalar = der.replace(scalar_bytes, bytes(66))
    order_scalar = der.replace(scalar_bytes, order.to_bytes(66, 'big'))
    above_order = der.replace(scalar_bytes, (order + 1).to_bytes(66, 'big'))
    p256 = ec.derive_private_key(12345, ec.SECP256R1()).private_bytes(
        serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption())
    off_curve = point[:-1] + bytes([point[-1] ^ 1])
    compressed = bytes([2 + (point[-1] & 1)]) + point[1:67] + bytes(66)
    return {
        'public': b'\x00' + b64(version + point),
        'public-validated': b'\x02' + b64(version + point),
        'public-bytes': b'\x06' + version + point,
        'public-version-2': b'\x02' + b64(b'\x00\x02' + point),
        'public-off-curve': b'\x06' + version + off_curve,
        'public-off-curve-unchecked': b'\x04' + version + off_curve,
        'public-compressed-prefix': b'\x06' + version + compressed,
        'public-infinity': b'\x06' + version + b'\x00' * 133,
        'public-short': b'\x06' + version + point[:-1],
        'public-long': b'\x06' + version + point + b'\x00',
        'public-not-base64': b'\x00' + b64(version + point)[:-2] + b'*=',
        'public-no-padding': b'\x00' + b64(version + point).rstrip(b'='),
        'private': b'\x01' + b64(version + der),
        'private-validated': b'\x03' + b64(version + der),
        'private-bytes': b'\x07' + version + der,
        'private-zero-scalar': b'\x05' + version + zero_scalar,
        'private-zero-scalar-validated': b'\x07' + version + zero_scalar,
        'private-order-scalar': b'\x05' + version + order_scalar,
        'private-above-order': b'\x05' + version + above_order,
        'private-above-order-validated': b'\x07' + version + above_order,
        'private-p256': b'\x07' + version + p256,
        'private-version-0': b'\x07' + b'\x00\x00' + der,
        'private-truncated': b'\x05' + version + der[:-10],
        'private-trailing': b'\x05' + version + der + b'\x00\x00',
        'private-too-long': b'\x01' + b'A' * 1028,
        'private-only-version': b'\x05' + version,
        'empty': b'',
    }


# The at-rest keys fuzz_atrest.cpp and the other targets set.
AT_REST_TABLE_KEY = bytes(i + 1 for i in range(64))
AT_REST_SERVER_KEY = bytes((0xA0 ^ (i * 7)) & 0xFF for i in range(64))


def seal_at_rest(plain, nonce=bytes(range(12)), salt=bytes(range(100, 132)), index=0,
                 stated=None):
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.ciphers.aead import AESGCM
    from cryptography.hazmat.primitives.kdf.hkdf import HKDF
    n = len(plain) if stated is None else stated
    header = le32(index) + le32(n) + nonce + salt
    key = HKDF(algorithm=hashes.SHA512(), length=16, salt=salt,
               info=b'quorvelle-at-rest1').derive(AT_REST_TABLE_KEY + AT_REST_SERVER_KEY)
    sealed = AESGCM(key).encrypt(nonce, plain, header)
    return header + sealed[-16:] + sealed[:-16]


def atrest_seeds():
    import base64

    def damaged(plain, damages=(), change=0, count=0, splice=None):
        out = bytes([3 if splice is not None else 2, len(damages)])
        for offset, mask in damages:
            out += le16(offset) + bytes([mask])
        out += bytes([change]) + le16(count)
        if splice is not None:
            out += bytes([splice])
        return out + plain

    blob = seal_at_rest(b'secret text')
    return {
        'sealed': b'\x00' + base64.b64encode(blob),
        'sealed-empty': b'\x00' + base64.b64encode(seal_at_rest(b'')),
        'sealed-blob': b'\x01' + blob,
        'sealed-trailing': b'\x01' + blob + b'ignored',
        'sealed-index-1': b'\x01' + seal_at_rest(b'x', index=1),
        'stated-longer': b'\x01' + blob[:4] + le32(12) + blob[8:],
        'stated-huge': b'\x01' + blob[:4] + le32(0xFFFFFFFF) + blob[8:],
        'cut-tag': b'\x01' + blob[:60],
        'header-only': b'\x01' + blob[:68],
        'not-base64': b'\x00' + base64.b64encode(blob)[:-3] + b'$$$',
        'text-short': b'\x00QUJD',
        'roundtrip': damaged(b'plain'),
        'damage-index': damaged(b'plain', ((0, 1),)),
        'damage-length': damaged(b'plain', ((4, 1),)),
        'damage-nonce': damaged(b'plain', ((8, 0x80),)),
        'damage-salt': damaged(b'plain', ((51, 1),)),
        'damage-tag': damaged(b'plain', ((60, 1),)),
        'damage-ciphertext': damaged(b'plain', ((70, 4),)),
        'append': damaged(b'plain', (), 0x41, 7),
        'cut-one': damaged(b'plain', (), 0x80, 1),
        'empty-plain': damaged(b''),
        'splice-header': damaged(b'plain', (), 0, 0, 20),
        'splice-index': damaged(b'plain', (), 0, 0, 8),
        'splice-whole': damaged(b'', (), 0x51, 85, 68),
        'large': damaged(bytes(60000)),
        'empty': b'',
    }


def tokenfile_seeds():
    import json
    session = '=' + 'k' * 32

    def download(text='=BA.BE.BI', **over):
        t = {'type': 0, 'token': text, 'owner': 'alice', 'ownerUserId': 'S-1-22-1-1000',
             'ownerTokenSessionId': {'token': '', 'session': ''}, 'passwordProtected': False,
             'manifestId': 'm-1', 'downloadCount': 1, 'downloadLimit': 5, 'expiryTime': 0,
             'description': 'd', 'userData': {'k': 'v'}, 'creationTime': 1690000000000000}
        t.update(over)
        return t

    def api(text='=CA-CE-CI', **over):
        t = {'type': 1, 'token': text, 'owner': 'bob', 'ownerUserId': 'S-1-22-1-1001',
             'ownerTokenSessionId': {'token': '=DA.DE.DI', 'session': '=sess'},
             'passwordProtected': False, 'permissions': 0x7FFFFFFFFFFFFFFF, 'path': '/srv/x',
             'sandboxed': True, 'expiryTime': 1800000000000000, 'description': '',
             'userData': {}, 'creationTime': 1690000000000000}
        t.update(over)
        return t

    def doc(tokens, apitokens=None, key=session, flags=0, extra=None):
        d = {'sessionKey': key, 'tokens': tokens}
        if apitokens is not None:
            d['apitokens'] = apitokens
        if extra:
            d.update(extra)
        return bytes([flags]) + json.dumps(d).encode()

    protected = download(passwordProtected=True, passwordHash='A' * 43 + '=',
                         passwordSalt='B' * 43 + '=', passwordHashMethod=0)
    missing = download()
    del missing['manifestId']
    no_sid = download(owner='root')
    del no_sid['ownerUserId']
    return {
        'valid': doc([download()], [api()]),
        'password': doc([protected]),
        'password-bad-base64': doc([download(passwordProtected=True, passwordHash='*',
                                             passwordSalt='B' * 43 + '=', passwordHashMethod=0)]),
        'missing-key': doc([missing, download('=BO.BU.BOO')]),
        'owner-by-name': doc([no_sid]),
        'bad-sid': doc([download(ownerUserId='S-1-x')]),
        'unsealed-token': doc([download('BA.BE.BI')]),
        'empty-token': doc([download('=')]),
        'duplicate': doc([download(), download()], [api('=BA.BE.BI')]),
        'empty-path': doc([], [api(path='')]),
        'wrong-type': doc([api()], [download()]),
        'type-string': doc([download(type='0')]),
        'expired': doc([download(expiryTime=1600000000000000)], [api(expiryTime=1700000000000001)]),
        'huge-numbers': doc([download(downloadCount=4294967296, expiryTime=18446744073709551615)]),
        'negative': doc([download(downloadLimit=-1)]),
        'user-data-shapes': doc([download(userData={'a': 1})], [api(userData={'': ''})]),
        'session-key-short': doc([download()], key='=' + 'k' * 31),
        'session-key-plain': doc([download()], key='k' * 44),
        'no-tokens': doc(None, [api()]),
        'apitokens-object': doc([], {}, extra=None),
        'not-object': b'\x00[]',
        'truncated': doc([download()], [api()])[:200],
        'not-private': doc([download()], flags=4),
        'symlink': doc([download()], flags=8),
        'downloads-disabled': doc([download()], [api()], flags=1),
        'api-disabled': doc([download()], [api()], flags=2),
        'all-disabled': doc([download()], [api()], flags=3),
        'empty-file': b'\x00',
        'empty': b'',
    }


def sandbox_seeds():
    import json

    def case(roots, paths=(), user='alice', account=None, setup=0):
        request = {'userName': user, 'sandboxRoots': roots}
        out = bytes([setup | (2 if account is not None else 0)]) + json.dumps(request).encode()
        out += b'\x00' + (account or '').encode() + b'\n'
        for flags, path in paths:
            out += bytes([flags]) + (path.encode() if isinstance(path, str) else path) + b'\n'
        return out

    tree_paths = [(0, '/in'), (0, '/up'), (0, '/up/tree/f'), (0, '/out/secret'), (0, '/outabs'),
                  (1, '/dangle'), (1, '/dangleout'), (1, '/chain'), (0, '/chain'), (0, '/loop'),
                  (0, '/flink'), (2, '/flink'), (1, '/new/..'), (1, '/nothere/../out/new'),
                  (0, '/a/back/f'), (0, '/a/b/top'), (2, '/a/b/top/outside'), (0, '/a/b/escape'),
                  (0, '/selfdir/in/b/'), (0, '/../..'), (0, '/a/./b/../g'), (0, 'relative'),
                  (1, '/inabs/b/new'), (0, '/f/..'), (0, '/in/'), (1, '/dangle/x'), (0, '')]
    s3 = {'type': 'S3', 'bucketName': 'b', 'accessKeyId': 'k', 'secretKey': 's', 'path': '/p/q'}
    return {
        'tree': case({'': ''}, tree_paths),
        'subdirectory': case({'': 'a'}, [(0, '/b/c/'), (0, '/back'), (0, '/back/'), (1, '/b/top/x'),
                                         (0, '/b/escape/secret'), (1, '/g/x'), (0, '/../tree')]),
        'named-roots': case({'r1': 'a/b', 'r2': {'type': 'File', 'path': 'alice'}, 's3': s3},
                            [(0, 'r1:/c'), (0, 'r1:/top'), (0, 'r2:/'), (0, 's3:/x/../y'),
                             (0, 's3:/../z'), (0, 's3:/a/'), (0, 'nope:/x'), (0, 'r1:c'),
                             (0, 'r-1:/x'), (0, ':/in')]),
        's3-whole-bucket': case({'': {'type': 'S3', 'bucketName': 'b', 'accessKeyId': 'k',
                                      'secretKey': 's'}}, [(0, '/'), (0, '/a/../../b'), (0, '//x')]),
        'personalized': case({'': '%u', 'p': '%u/%%/%x', 'd': '%d'}, [(0, '/'), (0, 'p:/'), (0, 'd:/')],
                             user='', account='alice'),
        'personalized-domain': case({'': '%d', 'f': '%f'}, [(0, '/'), (0, 'f:/')], user='',
                                    account='DOM\\alice'),
        'personalized-unsafe': case({'': '%u'}, [(0, '/')], user='', account='..'),
        'personalized-slash': case({'': '%u'}, [(0, '/')], user='', account='a/b'),
        'personalized-at': case({'': 'alice'}, [(0, '/')], user='', account='carol@example'),
        'own-entry': case({'': 'a'}, [(0, '/b')], user='bob', account='bob'),
        'launch-default': case({'': 'alice'}, [(0, '/')], user='', setup=1),
        'launch-default-other': case({'x': 'a'}, [(0, 'x:/b')], user='carol', setup=1),
        'launch-default-extra': case({'x': 'alice'}, [(0, 'x:/'), (0, '/b')], user='', setup=1),
        'not-sandboxed': case(False, [(0, '/etc'), (0, 'relative'), (1, '/no/such'), (0, '/..')]),
        'share': case({'': {'type': 'File', 'shareName': '//srv/share', 'path': 'a'}}, [(0, '/')]),
        'share-credentials': case({'': {'type': 'File', 'path': 'a', 'userName': 'u'}}, [(0, '/')]),
        'masked-secret': case({'': dict(s3, secretKey='********')}, [(0, '/')]),
        'empty-bucket': case({'': dict(s3, bucketName='')}, [(0, '/')]),
        'bad-name': case({'a b': 'a'}, [(0, 'a b:/')]),
        'outside-tree': case({'': '../outside'}, [(0, '/secret'), (0, '/sub/..'), (1, '/../tree')]),
        'outside-scratch': case({'': '../../..'}, [(0, '/')]),
        'root-is-link': case({'': 'in', 'o': 'out', 'd': 'dangle', 'l': 'loop'},
                             [(0, '/b'), (0, 'o:/secret'), (0, 'd:/'), (0, 'l:/')]),
        'root-is-file': case({'': 'f'}, [(0, '/')]),
        'nul-root': case({'': 'a\u0000/../..'}, [(0, '/')]),
        'nul-path': case({'': ''}, [(0, b'/a\x00/../../outside'), (1, b'/in\x00x')]),
        'nul-s3-climb': case({'s3': s3}, [(0, b's3:/..\x00:/in'), (0, b's3:/a\x00/../../x')]),
        'empty-mapping': case({}, []),
        'not-a-mapping': b'\x00{"userName": "u", "sandboxRoots": 5}\x00\n',
        'no-paths': bytes([0]) + json.dumps({'userName': 'u', 'sandboxRoots': {'': 'a'}}).encode(),
        'empty': b'',
    }


def netaddress_seeds():
    return {
        'address': '[167772161, 8886]',
        'port-wraps': '[167772161, 70000]',
        'negative': '[-1, 1]',
        'beyond-32-bits': '[4294967296, 1]',
        'nulls': '[null, null]',
        'half-null': '[null, 5]',
        'short': '[1]',
        'long': '[1, 2, 3]',
        'nested': '[[1], 2]',
        'strings': '["10.0.0.1", 8886]',
        'bools': '[true, false]',
        'doubles': '[1.0, 2e3]',
        'huge': '[1e400, 18446744073709551616]',
        'record': '{"address": [2130706433, 1], "list": [[1, 2], [null, null], ["x", 1], [3, 4], [1, 2]],'
                  ' "map": {"a": [5, 6], "b": null, "c": [7]}, "text": "1.2.3.4:5"}',
        'deep': '{"a": {"b": {"c": [[1, 2], [3, "4"]]}}}',
        'not-json': '[1, 2',
        'empty': '',
    }


def blockranges_seeds():
    import base64
    import json

    def records(pairs):
        return b''.join(le32(a) + le32(b) for a, b in pairs)

    def form(size, raw=None, text=None):
        if text is None:
            text = base64.b64encode(zlib.compress(raw)).decode() if raw is not None else None
        o = {'size': size}
        if text is not None:
            o['list'] = text
        return json.dumps(o)

    example = [(0, 4), (10, 14), (16, 18), (20, 30), (40, 41)]
    many = [(i * 10, i * 10 + 3) for i in range(2000)]
    return {
        'empty': form(0),
        'one': form(1, records([(0, 0)])),
        'example': form(5, records(example)),
        'ends': form(2, records([(0, 0), (0xFFFFFFFE, 0xFFFFFFFF)])),
        'many': form(len(many), records(many)),
        'members': '{"by": %s, "bn": %s, "x": 5}' % (form(1, records([(7, 9)])),
                                                    form(2, records([(1, 2), (5, 5)]))),
        'size-zero-junk': form(0, text='!!junk'),
        'size-mismatch': form(2, records([(0, 0)])),
        'inverted': form(1, records([(9, 7)])),
        'touching': form(2, records([(0, 4), (5, 9)])),
        'out-of-order': form(2, records([(20, 30), (0, 4)])),
        'after-last-block': form(2, records([(5, 0xFFFFFFFF), (0, 0)])),
        'bad-shape': form(1, text='eJxjYIAAAAAIAAE'),
        'bad-char': form(1, text='eJxj*IAAAAAIAAE='),
        'not-zlib': form(1, text='AAAAAAAAAAAA'),
        'huge-claim': form(500000000, text=base64.b64encode(bytes(30)).decode()),
        'too-many': form(1 << 29, records([(0, 0)])),
        'size-string': '{"size": "1", "list": "eJxjYIAAAAAIAAE="}',
        'size-negative': '{"size": -1, "list": "eJxjYIAAAAAIAAE="}',
        'list-number': '{"size": 1, "list": 5}',
        'not-a-mapping': '[1, 2]',
        'not-json': '{"size": 1, "list": ',
    }


def manifest_document_seeds():
    import base64
    import json as _json
    ident = '0123456789abcdef20000000000000a7'
    token = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnop_+'

    def doc(**changes):
        m = {'v': 3, 'g': 40, 'id': ident, 'u': 'someone', 'p': 'pw', 'k': '', 't': 0, 'i': 0,
             'ss': 1, 's': 30, 'o': 0, 'fs': [10, 20], 'mt': [1, 2], 'ff': [0, 0, 0, 0],
             'fi': [0, 1, 2, 3], 'ud': {'a': 'b'}, 'ct': token, 'fp': ['a.bin', 'sub/b.bin'],
             'r': '/out', 'su': 'alice', 'sk': '', 'sm': 1700000000000000, 'ef': ['e'],
             'eft': [5], 'ed': ['d/'], 'st': '', 'ow': 3, 'fr': 0, 'pf': 0}
        for k, v in changes.items():
            if v is None:
                m.pop(k, None)
            else:
                m[k] = v
        return _json.dumps(m)

    def ranges(pairs):
        raw = b''.join(le32(a) + le32(b) for a, b in pairs)
        out = {'size': len(pairs)}
        if pairs:
            out['list'] = base64.b64encode(zlib.compress(raw)).decode()
        return out

    receiver = bytes([0x35])
    with_credentials = bytes([0x3D])
    staging = bytes([0x3D | 0x80])
    token_staging = bytes([0x3D | 0x40 | 0x80])
    plain = bytes([0x01])
    seeds = {
        'receiver': receiver + doc().encode(),
        'credentials': with_credentials + doc().encode(),
        'sandboxed': plain + doc().encode(),
        'load': bytes([0]) + doc().encode(),
        'part-files': plain + doc(ow=2, pf=1, ff=[0, 0, 2, 0], o=5, fs=[10, 100], s=30).encode(),
        'staging': staging + doc(st='area').encode(),
        'staging-bad-name': staging + doc(st='..').encode(),
        'token-staging': token_staging + doc(k='TOK', st='sess', u=None).encode(),
        'token-other-area': token_staging + doc(k='TOK', st='other').encode(),
        'completion': plain + doc(g=56, s=0, i=1).encode(),
        'only-empty': plain + doc(s=0, fp=[], fs=[], mt=[]).encode(),
        'ranges': plain + doc(s=3000, fs=[1000, 2000], bi=5, by=ranges([(0, 3), (6, 11)]),
                              bn=ranges([])).encode(),
        'ranges-beyond': plain + doc(bi=5, by=ranges([(1, 1)]), bn=ranges([])).encode(),
        'ranges-partial': plain + doc(bi=5, by=ranges([])).encode(),
        'wrap': plain + doc(fp=['a', 'b', 'c'], fs=[2**64 - 1, 2, 1], mt=[0, 0, 0], ff=None,
                            fi=None, s=2).encode(),
        'too-big': plain + doc(fs=[10, 1099511627521], s=1099511627521).encode(),
        'outside': plain + doc(ed=['../../x'], ef=[' ../e ']).encode(),
        'host': plain + doc(fp=['//host/x', 'b']).encode(),
        'nowrite-sources': bytes([0x03]) + doc(g=41).encode(),
        'bucket-type': bytes([0x21]) + doc(ft=1, ff=[0, 0, 2, 0]).encode(),
        'rpc': receiver + _json.dumps({'v': 3, 't': 1, 'g': 40, 'id': ident, 'u': 'x', 'p': 'y',
                                        'c': 'cmd', 'cp': {'a': 'b'}}).encode(),
        'rpc-token': bytes([0x3D | 0x40]) + _json.dumps({'v': 3, 't': 1, 'g': 40, 'id': ident,
                                                          'k': 'TOK', 'c': 'cmd',
                                                          'cp': {}}).encode(),
        'bad-id': plain + doc(id='../etc').encode(),
        'types': plain + doc(s='30', fs=[-1, 2.5]).encode(),
        'not-object': plain + b'[1, 2]',
        'truncated': plain + doc().encode()[:40],
    }
    return seeds


def s3xml_seeds():
    decl = '<?xml version="1.0" encoding="UTF-8"?>\n'
    ns = ' xmlns="http://s3.amazonaws.com/doc/2006-03-01/"'
    def contents(key, size=5, when='2024-02-17T09:30:15.123Z'):
        return ('<Contents><Key>%s</Key><LastModified>%s</LastModified>'
                '<ETag>&quot;9e107d9d372bb6826bd81d3542a419d6&quot;</ETag><Size>%d</Size>'
                '<StorageClass>STANDARD</StorageClass></Contents>' % (key, when, size))
    listing = (decl + '<ListBucketResult' + ns + '><Name>bk</Name><Prefix>top/</Prefix>'
               '<Delimiter>/</Delimiter><EncodingType>url</EncodingType><KeyCount>4</KeyCount>'
               '<MaxKeys>2</MaxKeys><IsTruncated>true</IsTruncated>'
               '<ContinuationToken>abc</ContinuationToken><NextContinuationToken>def=</NextContinuationToken>'
               + contents('top/a%20b', 3) + contents('top/%C3%BC', 18446744073709551615)
               + '<CommonPrefixes><Prefix>top/sub1/</Prefix></CommonPrefixes>'
               '<CommonPrefixes><Prefix>top/sub2/</Prefix></CommonPrefixes></ListBucketResult>')
    error = (decl + '<Error><Code>NoSuchKey</Code><Message>The specified key does not exist.</Message>'
             '<Key>no/such</Key><RequestId>R1</RequestId></Error>')
    return {
        'listing': listing,
        'listing-empty': decl + '<ListBucketResult' + ns + '><Name>bk</Name><KeyCount>0</KeyCount>'
                         '<IsTruncated>false</IsTruncated></ListBucketResult>',
        'listing-odd-times': '<ListBucketResult>' + contents('k', 1, '9999-12-31T23:59:60.999Z')
                             + contents('l', 2, '0000-01-01T00:00:00Z') + contents('m', 3, '2024-13-01T00:00:00Z')
                             + contents('n', 4, '2024-02-17T09:30:15') + '<Contents/></ListBucketResult>',
        'listing-truncated': listing[:len(listing) // 2],
        'error': error,
        'error-after-blanks': '  \n \n' + error,
        'error-entities': '<Error><Code>A&amp;B</Code><Message>&lt;&#x10FFFF;&#65;&gt;</Message></Error>',
        'delete-result': decl + '<DeleteResult' + ns + '><Deleted><Key>a</Key></Deleted>'
                         '<Deleted><Key>b c</Key><VersionId>1</VersionId></Deleted>'
                         '<Error><Key>d</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>'
                         '<Deleted/><Error/></DeleteResult>',
        'initiate': decl + '<InitiateMultipartUploadResult' + ns + '><Bucket>bk</Bucket><Key>big/file</Key>'
                    '<UploadId>VXBsb2FkIElEIGZvciA2aWWpbmcncyBteS1tb3ZpZS5tMnRzIHVwbG9hZA</UploadId>'
                    '</InitiateMultipartUploadResult>',
        'complete': decl + '<CompleteMultipartUploadResult' + ns + '><Location>http://bk.s3/big/file</Location>'
                    '<Bucket>bk</Bucket><Key>big/file</Key><ETag>"3858f62230ac3c915f300c664312c11f-9"</ETag>'
                    '</CompleteMultipartUploadResult>',
        'copy-object': decl + '<CopyObjectResult><LastModified>2024-02-17T09:30:15.000Z</LastModified>'
                       '<ETag>"9b2cf535f27731c974343645a3985328"</ETag></CopyObjectResult>',
        'copy-part': '<CopyPartResult><ETag>"b"</ETag><LastModified>2009-10-28T22:32:00.000Z</LastModified></CopyPartResult>',
        'doctype-entity': '<?xml version="1.0"?><!DOCTYPE Error [<!ENTITY x SYSTEM "file:///etc/passwd">]>'
                          '<Error><Code>&x;</Code></Error>',
        'prefixed-root': '<s3:ListBucketResult xmlns:s3="http://s3.amazonaws.com/doc/2006-03-01/">'
                         '<s3:Contents><s3:Key>k</s3:Key></s3:Contents></s3:ListBucketResult>',
        'nested-deep': '<ListBucketResult>' + '<a>' * 2000 + '</a>' * 2000 + '</ListBucketResult>',
        'time-only': '2024-02-17T09:30:15.123456Z',
        'not-xml': '\x00\xff<<Error>',
    }


def main():
    write('json', json_seeds())
    write('packetcheck', packetcheck_seeds())
    write('ack', ack_seeds())
    write('errorpacket', error_seeds())
    write('manifeststream', manifest_seeds())
    write('winsid', winsid_seeds())
    write('base64', base64_seeds())
    write('responsefile', responsefile_seeds())
    write('relayframe', relayframe_seeds())
    write('relayclient', relayclient_seeds())
    write('relaycidr', relaycidr_seeds())
    write('handshake', handshake_seeds())
    write('securedata', securedata_seeds())
    write('discovery', discovery_seeds())
    write('keytext', keytext_seeds())
    write('atrest', atrest_seeds())
    write('tokenfile', tokenfile_seeds())
    write('sandbox', sandbox_seeds())
    write('netaddress', netaddress_seeds())
    write('relayhello', relayhello_seeds())
    write('blockranges', blockranges_seeds())
    write('manifest', manifest_document_seeds())
    write('s3xml', s3xml_seeds())


if __name__ == '__main__':
    main()
