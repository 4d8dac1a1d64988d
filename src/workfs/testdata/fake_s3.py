#!/usr/bin/env python3
"""A small S3-compatible store for the object-store backend's tests.

Path-style addressing only, on 127.0.0.1 and a free port (printed as the first
line of standard output). It checks both signature forms of AWS Signature
Version 4 with the keys it is given and refuses a mismatch with 403, and keeps
a log of every request the tests read back.

Store operations: HEAD, GET, PUT (If-Match, If-None-Match: *, copies through
x-amz-copy-source), DELETE, ListObjectsV2 with continuation. Bodies larger than
--discard-over bytes are hashed while they arrive and then dropped, so that a
very large upload costs the store no memory.

Control paths (unsigned), under /_fake/:
  GET  /_fake/log      the request log, one JSON object a line
  POST /_fake/reset    clears the log (objects stay)
  POST /_fake/fault    JSON {method, copy, list, key, status, body, times}:
                       the next matching requests get that answer instead
  POST /_fake/object   JSON {bucket, key, body, etag}: an object with any ETag
  POST /_fake/config   JSON {max_page}: listing pages of at most that many keys
"""

import argparse
import datetime as dt
import email.utils
import hashlib
import hmac
import json
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from xml.sax.saxutils import escape

MAX_PRESIGN = 7 * 24 * 3600
CHUNK = 1 << 20


def quote(text, safe_slash):
    return urllib.parse.quote(text, safe="-_.~" + ("/" if safe_slash else ""))


def canonical_query(pairs):
    enc = sorted((quote(k, False), quote(v, False)) for k, v in pairs)
    return "&".join(f"{k}={v}" for k, v in enc)


def parse_query(raw):
    pairs = []
    if not raw:
        return pairs
    for part in raw.split("&"):
        k, _, v = part.partition("=")
        pairs.append((urllib.parse.unquote(k), urllib.parse.unquote(v)))
    return pairs


def signing_key(secret, date, region):
    k = hmac.new(("AWS4" + secret).encode(), date.encode(), hashlib.sha256).digest()
    for part in (region, "s3", "aws4_request"):
        k = hmac.new(k, part.encode(), hashlib.sha256).digest()
    return k


class Store:
    def __init__(self, args):
        self.args = args
        # A condition over the store's lock: control requests wait on it
        # until no store request is still being handled (see dispatch).
        self.lock = threading.Condition()
        self.busy = 0
        self.buckets = {b: {} for b in args.bucket}
        self.log = []
        self.faults = []
        self.max_page = 1000


def error_xml(code, message):
    return (f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{escape(code)}</Code>'
            f"<Message>{escape(message)}</Message></Error>").encode()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeS3"

    def log_message(self, *args):
        pass

    # --- plumbing -----------------------------------------------------------

    @property
    def store(self):
        return self.server.store

    def answer(self, status, body=b"", headers=None, head=False):
        self.send_response(status)
        headers = dict(headers or {})
        if "Content-Length" not in headers:
            headers["Content-Length"] = str(len(body))
        for k, v in headers.items():
            self.send_header(k, v)
        self.end_headers()
        if body and not head:
            self.wfile.write(body)
        self.status = status

    def fail(self, status, code, message, head=False):
        self.answer(status, b"" if head else error_xml(code, message),
                    {"Content-Type": "application/xml"}, head)

    def read_body(self):
        """Reads the body in chunks; returns (bytes or None when discarded, size, md5 hex)."""
        n = int(self.headers.get("Content-Length") or 0)
        md5 = hashlib.md5()
        keep = n <= self.store.args.discard_over
        parts = []
        left = n
        while left > 0:
            chunk = self.rfile.read(min(CHUNK, left))
            if not chunk:
                break
            md5.update(chunk)
            if keep:
                parts.append(chunk)
            left -= len(chunk)
        if left > 0:
            return None  # the client gave up: nothing is stored
        return (b"".join(parts) if keep else None), n, md5.hexdigest()

    def record(self, **extra):
        entry = {"method": self.command, "path": self.raw_path, "query": self.raw_query,
                 "status": getattr(self, "status", 0)}
        for h in ("if-match", "if-none-match", "content-type", "x-amz-copy-source",
                  "content-length", "authorization", "host", "x-pelmar-project"):
            if self.headers.get(h) is not None:
                entry[h] = self.headers.get(h)
        entry.update(extra)
        with self.store.lock:
            self.store.log.append(entry)

    # --- signatures ---------------------------------------------------------

    def check_signature(self, pairs):
        a = self.store.args
        q = dict(pairs)
        if "X-Amz-Signature" in q:
            return self.check_presigned(pairs, q)
        auth = self.headers.get("Authorization") or ""
        if not auth.startswith("AWS4-HMAC-SHA256 "):
            return "no signature"
        fields = {}
        for part in auth[len("AWS4-HMAC-SHA256 "):].split(","):
            k, _, v = part.strip().partition("=")
            fields[k] = v
        try:
            ak, date, region, service, term = fields["Credential"].split("/")
            names = fields["SignedHeaders"].split(";")
            got = fields["Signature"]
        except (KeyError, ValueError):
            return "malformed authorization"
        if ak != a.access or region != a.region or service != "s3" or term != "aws4_request":
            return "wrong credential scope"
        amz = self.headers.get("x-amz-date") or ""
        if amz[:8] != date:
            return "date does not match scope"
        for h in self.headers.keys():
            if h.lower().startswith("x-amz-") and h.lower() not in names:
                return f"unsigned {h.lower()}"
        payload = self.headers.get("x-amz-content-sha256")
        if payload is None:
            return "no x-amz-content-sha256"
        return self.compare(names, canonical_query(pairs), payload, amz, date, got)

    def check_presigned(self, pairs, q):
        a = self.store.args
        try:
            ak, date, region, service, term = q["X-Amz-Credential"].split("/")
            names = q["X-Amz-SignedHeaders"].split(";")
            expires = int(q["X-Amz-Expires"])
            amz = q["X-Amz-Date"]
            got = q["X-Amz-Signature"]
        except (KeyError, ValueError):
            return "malformed presigned query"
        if q.get("X-Amz-Algorithm") != "AWS4-HMAC-SHA256":
            return "wrong algorithm"
        if ak != a.access or region != a.region or service != "s3" or term != "aws4_request":
            return "wrong credential scope"
        if not 0 < expires <= MAX_PRESIGN:
            return "bad expiry"
        t = dt.datetime.strptime(amz, "%Y%m%dT%H%M%SZ").replace(tzinfo=dt.timezone.utc)
        if dt.datetime.now(dt.timezone.utc) > t + dt.timedelta(seconds=expires):
            return "expired"
        rest = [(k, v) for k, v in pairs if k != "X-Amz-Signature"]
        return self.compare(names, canonical_query(rest), "UNSIGNED-PAYLOAD", amz, date, got)

    def compare(self, names, query, payload, amz, date, got):
        a = self.store.args
        lines = []
        for n in names:
            v = self.headers.get(n)
            if v is None:
                return f"signed header {n} missing"
            lines.append(f"{n}:{v.strip()}\n")
        canonical = "\n".join([self.command, self.raw_path, query, "".join(lines),
                               ";".join(names), payload])
        to_sign = "\n".join(["AWS4-HMAC-SHA256", amz, f"{date}/{a.region}/s3/aws4_request",
                             hashlib.sha256(canonical.encode()).hexdigest()])
        want = hmac.new(signing_key(a.secret, date, a.region), to_sign.encode(),
                        hashlib.sha256).hexdigest()
        if not hmac.compare_digest(want, got):
            return "signature mismatch"
        return None

    # --- dispatch -----------------------------------------------------------

    def do_HEAD(self):
        self.dispatch()

    def do_GET(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def dispatch(self):
        self.raw_path, _, self.raw_query = self.path.partition("?")
        if self.raw_path.startswith("/_fake/"):
            return self.control()
        # A request is logged after its answer went out; the log and reset
        # controls wait until that has happened, so a client that has its
        # answer always finds the request in the log.
        with self.store.lock:
            self.store.busy += 1
        try:
            self.serve()
        finally:
            with self.store.lock:
                self.store.busy -= 1
                self.store.lock.notify_all()

    def serve(self):
        body = None
        if self.command == "PUT" and not self.headers.get("x-amz-copy-source"):
            body = self.read_body()
        elif self.headers.get("Content-Length"):
            self.rfile.read(int(self.headers["Content-Length"]))
        head = self.command == "HEAD"
        pairs = parse_query(self.raw_query)
        problem = self.check_signature(pairs)
        if problem:
            self.fail(403, "SignatureDoesNotMatch", problem, head)
            return self.record(problem=problem)
        path = urllib.parse.unquote(self.raw_path)
        bucket, _, key = path[1:].partition("/")
        fault = self.take_fault(bucket, key, pairs)
        if fault:
            self.answer(fault.get("status", 500), b"" if head else fault.get("body", "").encode(),
                        {"Content-Type": "application/xml"}, head)
            return self.record(bucket=bucket, key=key, fault=True)
        with self.store.lock:
            objects = self.store.buckets.get(bucket)
        if objects is None:
            self.fail(404, "NoSuchBucket", "The specified bucket does not exist", head)
        elif key == "" and self.command == "GET":
            self.list_objects(objects, dict(pairs))
        elif key == "":
            self.fail(405, "MethodNotAllowed", "bucket operation not supported", head)
        elif self.command in ("GET", "HEAD"):
            self.get_object(objects, key, head)
        elif self.command == "PUT" and self.headers.get("x-amz-copy-source"):
            self.copy_object(key)
        elif self.command == "PUT" and body is None:
            # The client gave up halfway: nothing is stored and nobody listens.
            self.close_connection = True
            return self.record(bucket=bucket, key=key, problem="incomplete body")
        elif self.command == "PUT":
            self.put_object(objects, key, body)
        elif self.command == "DELETE":
            with self.store.lock:
                objects.pop(key, None)
            self.answer(204)
        else:
            self.fail(405, "MethodNotAllowed", self.command)
        self.record(bucket=bucket, key=key, size=body[1] if body else None)

    def take_fault(self, bucket, key, pairs):
        is_list = key == "" and any(k == "list-type" for k, _ in pairs)
        is_copy = bool(self.headers.get("x-amz-copy-source"))
        with self.store.lock:
            for f in self.store.faults:
                if f.get("method", self.command) != self.command:
                    continue
                if "copy" in f and f["copy"] != is_copy:
                    continue
                if "list" in f and f["list"] != is_list:
                    continue
                if "key" in f and f["key"] != key:
                    continue
                f["times"] = f.get("times", 1) - 1
                if f["times"] <= 0:
                    self.store.faults.remove(f)
                return f
        return None

    # --- object operations --------------------------------------------------

    def get_object(self, objects, key, head):
        with self.store.lock:
            obj = objects.get(key)
        if obj is None:
            return self.fail(404, "NoSuchKey", "The specified key does not exist.", head)
        if obj["data"] is None and not head:
            return self.fail(500, "Discarded", "this fake dropped the body of that object")
        headers = {"ETag": f'"{obj["etag"]}"', "Content-Length": str(obj["size"]),
                   "Last-Modified": email.utils.formatdate(obj["mtime"], usegmt=True),
                   "Content-Type": obj["type"]}
        self.answer(200, obj["data"] or b"", headers, head)

    def put_object(self, objects, key, body):
        data, size, md5 = body
        with self.store.lock:
            cur = objects.get(key)
            if self.headers.get("If-None-Match") == "*" and cur is not None:
                return self.fail(412, "PreconditionFailed", "At least one of the pre-conditions "
                                 "you specified did not hold")
            im = self.headers.get("If-Match")
            if im is not None:
                if cur is None:
                    return self.fail(404, "NoSuchKey", "The specified key does not exist.")
                if im.strip('"') != cur["etag"]:
                    return self.fail(412, "PreconditionFailed", "At least one of the "
                                     "pre-conditions you specified did not hold")
            objects[key] = {"data": data, "size": size, "etag": md5,
                            "mtime": dt.datetime.now().timestamp(),
                            "type": self.headers.get("Content-Type") or "binary/octet-stream"}
        self.answer(200, headers={"ETag": f'"{md5}"'})

    def copy_object(self, key):
        src = urllib.parse.unquote(self.headers["x-amz-copy-source"])
        sbucket, _, skey = src.lstrip("/").partition("/")
        dbucket = urllib.parse.unquote(self.raw_path)[1:].partition("/")[0]
        with self.store.lock:
            sobjs = self.store.buckets.get(sbucket)
            obj = sobjs.get(skey) if sobjs is not None else None
            if obj is not None:
                self.store.buckets[dbucket][key] = dict(obj, mtime=dt.datetime.now().timestamp())
        if obj is None:
            return self.fail(404, "NoSuchKey", "The specified key does not exist.")
        body = (f'<?xml version="1.0" encoding="UTF-8"?>\n<CopyObjectResult><ETag>&quot;'
                f'{obj["etag"]}&quot;</ETag></CopyObjectResult>').encode()
        self.answer(200, body, {"Content-Type": "application/xml"})

    def list_objects(self, objects, q):
        if q.get("list-type") != "2":
            return self.fail(400, "InvalidArgument", "only ListObjectsV2 is offered")
        prefix = q.get("prefix", "")
        limit = min(int(q.get("max-keys", "1000")), self.store.max_page)
        start = bytes.fromhex(q["continuation-token"]).decode() if "continuation-token" in q else None
        with self.store.lock:
            keys = sorted((k for k in objects if k.startswith(prefix)), key=lambda k: k.encode())
            if start is not None:
                keys = [k for k in keys if k.encode() >= start.encode()]
            page, more = keys[:limit], keys[limit:limit + 1]
            rows = []
            for k in page:
                o = objects[k]
                mod = dt.datetime.fromtimestamp(o["mtime"], dt.timezone.utc)
                rows.append(f"<Contents><Key>{escape(k)}</Key><LastModified>"
                            f"{mod.strftime('%Y-%m-%dT%H:%M:%S.000Z')}</LastModified><ETag>&quot;"
                            f"{o['etag']}&quot;</ETag><Size>{o['size']}</Size>"
                            f"<StorageClass>STANDARD</StorageClass></Contents>")
        token = (f"<NextContinuationToken>{more[0].encode().hex()}</NextContinuationToken>"
                 if more else "")
        body = ('<?xml version="1.0" encoding="UTF-8"?>\n<ListBucketResult '
                'xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
                f"<Prefix>{escape(prefix)}</Prefix><KeyCount>{len(page)}</KeyCount>"
                f"<MaxKeys>{limit}</MaxKeys><IsTruncated>{'true' if more else 'false'}"
                f"</IsTruncated>{token}{''.join(rows)}</ListBucketResult>").encode()
        self.answer(200, body, {"Content-Type": "application/xml"})

    # --- control ------------------------------------------------------------

    def control(self):
        n = int(self.headers.get("Content-Length") or 0)
        req = json.loads(self.rfile.read(n) or b"{}")
        op = self.raw_path[len("/_fake/"):]
        with self.store.lock:
            self.store.lock.wait_for(lambda: self.store.busy == 0, timeout=10)
            if op == "log":
                body = "".join(json.dumps(e) + "\n" for e in self.store.log).encode()
            elif op == "reset":
                self.store.log.clear()
                self.store.faults.clear()
                self.store.max_page = 1000
                body = b"ok"
            elif op == "fault":
                self.store.faults.append(req)
                body = b"ok"
            elif op == "config":
                self.store.max_page = int(req.get("max_page", 1000))
                body = b"ok"
            elif op == "object":
                data = req.get("body", "").encode()
                self.store.buckets[req["bucket"]][req["key"]] = {
                    "data": data, "size": len(data),
                    "etag": req.get("etag") or hashlib.md5(data).hexdigest(),
                    "mtime": dt.datetime.now().timestamp(), "type": "binary/octet-stream"}
                body = b"ok"
            else:
                body = None
        if body is None:
            self.answer(404, b"no such control")
        else:
            self.answer(200, body, {"Content-Type": "text/plain"})


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--access", required=True)
    p.add_argument("--secret", required=True)
    p.add_argument("--region", default="us-east-1")
    p.add_argument("--bucket", action="append", default=[])
    p.add_argument("--discard-over", type=int, default=64 << 20)
    args = p.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.store = Store(args)
    print(server.server_address[1], flush=True)
    # The test closes our standard input when it is done: stop then, so that a
    # crashed test leaves no server behind.
    threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
