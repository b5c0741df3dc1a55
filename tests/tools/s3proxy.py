#!/usr/bin/python3
"""A recording HTTP proxy in front of an S3 store, for tests.

    s3proxy.py --upstream HOST:PORT --log FILE [--script FILE]

Listens on 127.0.0.1 on a port of its own choosing and prints
"s3proxy listening on 127.0.0.1:PORT" once it accepts connections. Every request is forwarded
to the upstream unchanged (method, target, headers in order, body). A request in absolute form
("http://host:port/path", as a client sends it to an HTTP proxy) goes to the upstream in origin
form ("/path"), whatever host it names.

Each request appends one JSON line to the log before its answer is sent:
    {"method", "target" (as received), "headers": [[name, value], ...] (in order, names as
     sent), "bodyLength", "bodyMd5" (hex), "body" (only for a UTF-8 body of at most 1 MiB),
     "proxied" (absolute form), "rule" (index of the script rule used, or null),
     "status" (what the client was answered; null when the connection was dropped)}

The script is JSON: {"rules": [rule, ...]}. The first rule that matches a request is used:
    "method"  the method (absent: any)
    "target"  a regular expression searched in the origin-form target (absent: any)
    "headers" {name: regex}: each header (name in any case) present and its value matching
    "query"   {name: regex}: each query parameter (decoded) present and its value matching
    "times"   how many requests the rule takes before it stops matching (absent: no limit)
and says what to do:
    "answer"  {"status", "headers": [[name, value], ...], "body"}: answered here, not
              forwarded; Content-Length is added
    "rewrite" [[regex, replacement], ...]: forwarded, and the upstream answer's body is
              rewritten (re.sub, in order)
    "drop"    true: the connection is closed without an answer (curl sends a request once more
              on a fresh connection when a reused one closes unanswered: both are logged)
Standard library only.
"""

import argparse
import hashlib
import http.client
import http.server
import json
import re
import sys
import threading
import urllib.parse

MAX_LOGGED_BODY = 1 << 20
HOP_BY_HOP = {"connection", "keep-alive", "transfer-encoding", "proxy-connection", "upgrade", "te",
              "trailer"}


def text_of(latin1):
    """http.server and http.client decode header bytes as Latin-1; log them as UTF-8 text."""
    return latin1.encode("latin-1", "replace").decode("utf-8", "replace")


class Rule:
    def __init__(self, index, fields):
        if not isinstance(fields, dict):
            raise ValueError(f"rule {index} is not an object")
        known = {"method", "target", "headers", "query", "times", "answer", "rewrite", "drop"}
        unknown = set(fields) - known
        if unknown:
            raise ValueError(f"rule {index}: unknown keys {sorted(unknown)}")
        actions = [k for k in ("answer", "rewrite", "drop") if k in fields]
        if len(actions) != 1:
            raise ValueError(f"rule {index}: needs exactly one of answer, rewrite, drop")
        self.index = index
        self.method = fields.get("method")
        self.target = re.compile(fields["target"]) if "target" in fields else None
        self.headers = [(n.lower(), re.compile(v)) for n, v in fields.get("headers", {}).items()]
        self.query = [(n, re.compile(v)) for n, v in fields.get("query", {}).items()]
        self.times = fields.get("times")
        self.answer = fields.get("answer")
        self.rewrite = [(re.compile(p), r) for p, r in fields.get("rewrite", [])]
        self.drop = bool(fields.get("drop"))
        if self.answer is not None:
            self.answer_status = int(self.answer.get("status", 200))
            self.answer_headers = [(str(n), str(v)) for n, v in self.answer.get("headers", [])]
            self.answer_body = str(self.answer.get("body", "")).encode("utf-8")

    def matches(self, method, target, headers, query):
        if self.method is not None and self.method != method:
            return False
        if self.target is not None and not self.target.search(target):
            return False
        for name, pattern in self.headers:
            values = [v for n, v in headers if n.lower() == name]
            if not any(pattern.search(v) for v in values):
                return False
        for name, pattern in self.query:
            if not any(pattern.search(v) for v in query.get(name, [])):
                return False
        return True


class Script:
    def __init__(self, path):
        self.rules = []
        self.lock = threading.Lock()
        if path:
            with open(path, encoding="utf-8") as f:
                doc = json.load(f)
            rules = doc.get("rules", []) if isinstance(doc, dict) else None
            if not isinstance(rules, list):
                raise ValueError("the script needs {\"rules\": [...]}")
            self.rules = [Rule(i, r) for i, r in enumerate(rules)]

    def pick(self, method, target, headers):
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(target).query, keep_blank_values=True)
        with self.lock:
            for rule in self.rules:
                if rule.times is not None and rule.times <= 0:
                    continue
                if rule.matches(method, target, headers, query):
                    if rule.times is not None:
                        rule.times -= 1
                    return rule
        return None


class Log:
    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8")
        self.lock = threading.Lock()

    def write(self, record):
        line = json.dumps(record, ensure_ascii=True)
        with self.lock:
            self.file.write(line + "\n")
            self.file.flush()


def origin_form(target):
    """The origin-form target and whether the request came in absolute form."""
    lowered = target[:8].lower()
    if not (lowered.startswith("http://") or lowered.startswith("https://")):
        return target, False
    rest = target[target.index("//") + 2:]
    cut = min([i for i in (rest.find("/"), rest.find("?")) if i >= 0], default=len(rest))
    path = rest[cut:]
    if not path.startswith("/"):
        path = "/" + path
    return path, True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "s3proxy"

    def log_message(self, format, *args):
        pass

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(body), True
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or "0")
        return self.rfile.read(length) if length else b"", False

    def handle_any(self):
        # The raw request line keeps the target exactly as sent.
        parts = self.requestline.split(" ")
        raw_target = parts[1] if len(parts) >= 3 else self.path
        target, proxied = origin_form(raw_target)
        headers = list(self.headers.items())
        body, chunked = self.read_body()
        record = {
            "method": self.command,
            "target": text_of(raw_target),
            "headers": [[text_of(n), text_of(v)] for n, v in headers],
            "bodyLength": len(body),
            "bodyMd5": hashlib.md5(body).hexdigest(),
            "proxied": proxied,
            "rule": None,
            "status": None,
        }
        if len(body) <= MAX_LOGGED_BODY:
            try:
                record["body"] = body.decode("utf-8")
            except UnicodeDecodeError:
                pass
        rule = self.server.script.pick(self.command, target, headers)
        if rule is not None:
            record["rule"] = rule.index
        if rule is not None and rule.drop:
            self.server.log.write(record)
            self.close_connection = True
            return
        if rule is not None and rule.answer is not None:
            answer_headers = list(rule.answer_headers)
            if not any(n.lower() == "content-type" for n, _ in answer_headers) and rule.answer_body:
                answer_headers.append(("Content-Type", "application/xml"))
            record["status"] = rule.answer_status
            self.server.log.write(record)
            self.answer(rule.answer_status, None, answer_headers, rule.answer_body)
            return
        status, reason, up_headers, up_body = self.forward(target, headers, body, chunked)
        if rule is not None and rule.rewrite:
            text = up_body.decode("utf-8", "surrogateescape")
            for pattern, replacement in rule.rewrite:
                text = pattern.sub(replacement, text)
            up_body = text.encode("utf-8", "surrogateescape")
        record["status"] = status
        self.server.log.write(record)
        self.answer(status, reason, up_headers, up_body)

    def forward(self, target, headers, body, chunked):
        conn = http.client.HTTPConnection(self.server.upstream_host, self.server.upstream_port,
                                          timeout=120)
        try:
            conn.putrequest(self.command, target, skip_host=True, skip_accept_encoding=True)
            for name, value in headers:
                conn.putheader(name, value)
            conn.endheaders()
            if chunked:
                if body:
                    conn.send(b"%x\r\n" % len(body) + body + b"\r\n")
                conn.send(b"0\r\n\r\n")
            elif body:
                conn.send(body)
            resp = conn.getresponse()
            up_body = resp.read()
            return resp.status, resp.reason, resp.getheaders(), up_body
        except (OSError, http.client.HTTPException) as e:
            return 502, "Bad Gateway", [("Content-Type", "text/plain")], str(e).encode()
        finally:
            conn.close()

    def answer(self, status, reason, headers, body):
        self.send_response_only(status, reason)
        no_body = self.command == "HEAD" or status in (204, 304) or status < 200
        for name, value in headers:
            lowered = name.lower()
            if lowered in HOP_BY_HOP or (lowered == "content-length" and not no_body):
                continue
            self.send_header(name, value)
        if not no_body:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if not no_body:
            self.wfile.write(body)
        self.wfile.flush()

    do_GET = do_PUT = do_POST = do_DELETE = do_HEAD = do_PATCH = do_OPTIONS = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser(description="Recording proxy in front of an S3 store")
    parser.add_argument("--upstream", required=True, help="HOST:PORT of the store")
    parser.add_argument("--log", required=True, help="file that receives one JSON line per request")
    parser.add_argument("--script", help="JSON rules that answer, rewrite or drop requests")
    args = parser.parse_args()
    host, sep, port = args.upstream.rpartition(":")
    if not sep or not host or not port.isdigit():
        print(f"s3proxy: --upstream must be HOST:PORT, not {args.upstream!r}", file=sys.stderr)
        return 2
    try:
        script = Script(args.script)
    except (OSError, ValueError, TypeError, AttributeError, re.error) as e:
        print(f"s3proxy: bad script {args.script}: {e}", file=sys.stderr)
        return 2
    server = Server(("127.0.0.1", 0), Handler)
    server.upstream_host = host
    server.upstream_port = int(port)
    server.script = script
    server.log = Log(args.log)
    print(f"s3proxy listening on 127.0.0.1:{server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
