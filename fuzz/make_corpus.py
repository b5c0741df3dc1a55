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
    write('relayhello', relayhello_seeds())


if __name__ == '__main__':
    main()
