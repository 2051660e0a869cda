#!/usr/bin/python3
"""A loopback HTTP/1.1 server for the HTTP client tests, written on plain sockets so it can
hand back the exact bytes of each request. Prints "PORT <n>" once it listens on 127.0.0.1.

Answers by request path:
  /echo                 200, the body is the raw request (head and body) as received
  /conn                 200, the body is the number of the TCP connection the request came on
  /set-cookie?c=..      200 with one Set-Cookie header per c, in order
  /encoded/<coding>     200, a known text compressed with gzip, deflate, br or zstd
  /redirect/<n>         302 to /redirect/<n-1>; /redirect/0 answers 200 "arrived"
  /redirect-cookie      302 to /echo, setting a cookie on the way
  /slow                 waits 10 s before answering
  /status/<code>        that status with the body "status body <code>"
  /to?code=..&url=..    that redirect status to url
  /big/<mib>            200 with a body of that many MiB
  /gzip-bomb            200, 256 MiB of zeros gzip-compressed (about 250 kB on the wire)
  /count?path=..        200, the number of requests seen so far for that path
  /<site>/...           a platform for the DXtrade client, by site:
      any site:         the landing page (GET /<site>), a successful login, {} for other /api/
      drop-orders:      an order, close or locate request is read and its connection dropped
      moved:            every /api/ request is sent 302 to the landing page
      login-307:        the login is sent 307 to http://localhost:<port>/steal
"""
import argparse
import gzip
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import zlib

import brotli
import zstandard

TEXT = ("The quick brown fox jumps over the lazy dog. " * 200).encode()


def read_request(conn, buf):
    while b"\r\n\r\n" not in buf:
        chunk = conn.recv(65536)
        if not chunk:
            return None, buf
        buf += chunk
    head, _, rest = buf.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            return None, b""
        rest += chunk
    raw = head + b"\r\n\r\n" + rest[:length]
    return (head, raw), rest[length:]


def respond(conn, status, body=b"", headers=()):
    reason = {200: "OK", 302: "Found", 307: "Temporary Redirect", 404: "Not Found",
              500: "Internal Server Error"}.get(status, "Status")
    out = "HTTP/1.1 %d %s\r\n" % (status, reason)
    for name, value in headers:
        out += "%s: %s\r\n" % (name, value)
    out += "Content-Length: %d\r\n\r\n" % len(body)
    conn.sendall(out.encode() + body)


def compress(coding):
    if coding == "gzip":
        return gzip.compress(TEXT)
    if coding == "deflate":
        return zlib.compress(TEXT)
    if coding == "br":
        return brotli.compress(TEXT)
    if coding == "zstd":
        return zstandard.ZstdCompressor().compress(TEXT)
    raise ValueError(coding)


COUNTS = {}
COUNTS_LOCK = threading.Lock()
BOMB = []
MONEY = ("/api/orders/single", "/api/positions/close", "/api/shortlocate/issue", "/api/shortlocate/accept")


class Drop(Exception):
    """Ends the connection without an answer."""


def platform(conn, method, site, rest):
    if rest in ("", "/") and method == "GET":
        page = b'<html><head><meta name="csrf" content="tok-1"></head></html>'
        respond(conn, 200, page, [("Set-Cookie", "JSESSIONID=s1; Path=/"), ("Content-Type", "text/html")])
    elif rest == "/api/auth/login" and site == "login-307":
        port = conn.getsockname()[1]
        respond(conn, 307, b"", [("Location", "http://localhost:%d/steal" % port)])
    elif rest == "/api/auth/login":
        respond(conn, 200, b'{"loginInfoTO":{"successful":true}}')
    elif site == "drop-orders" and rest in MONEY:
        raise Drop()
    elif site == "moved" and rest.startswith("/api/"):
        respond(conn, 302, b"<html>landing</html>", [("Location", "/%s" % site)])
    elif rest.startswith("/api/"):
        respond(conn, 200, b"{}")
    else:
        respond(conn, 404, b"no such path")


def answer(conn, conn_id, head, raw):
    request_line = head.split(b"\r\n")[0].split(b" ")
    method = request_line[0].decode()
    target = request_line[1].decode()
    parsed = urllib.parse.urlsplit(target)
    path = parsed.path
    query = urllib.parse.parse_qs(parsed.query)
    with COUNTS_LOCK:
        COUNTS[path] = COUNTS.get(path, 0) + 1
    site = path.split("/")[1] if path.count("/") >= 1 else ""
    if site in ("drop-orders", "moved", "login-307", "site"):
        platform(conn, method, site, path[len(site) + 1:])
    elif path == "/count":
        with COUNTS_LOCK:
            respond(conn, 200, str(COUNTS.get(query.get("path", [""])[0], 0)).encode())
    elif path == "/to":
        respond(conn, int(query["code"][0]), b"", [("Location", query["url"][0])])
    elif path.startswith("/big/"):
        size = int(path.split("/")[2]) << 20
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % size)
        chunk = b"x" * (1 << 20)
        for _ in range(size >> 20):
            conn.sendall(chunk)
    elif path == "/gzip-bomb":
        if not BOMB:
            packer = zlib.compressobj(9, zlib.DEFLATED, 31)  # 31: the gzip wrapper
            zeros = b"\0" * (1 << 20)
            BOMB.append(b"".join(packer.compress(zeros) for _ in range(256)) + packer.flush())
        respond(conn, 200, BOMB[0], [("Content-Encoding", "gzip")])
    elif path == "/echo":
        respond(conn, 200, raw)
    elif path == "/conn":
        respond(conn, 200, str(conn_id).encode())
    elif path == "/set-cookie":
        respond(conn, 200, b"ok", [("Set-Cookie", c) for c in query.get("c", [])])
    elif path.startswith("/encoded/"):
        coding = path.split("/")[2]
        respond(conn, 200, compress(coding), [("Content-Encoding", coding)])
    elif path.startswith("/redirect/"):
        n = int(path.split("/")[2])
        if n == 0:
            respond(conn, 200, b"arrived", [("Set-Cookie", "final=1; Path=/")])
        else:
            respond(conn, 302, b"", [("Location", "/redirect/%d" % (n - 1)), ("Set-Cookie", "hop%d=1; Path=/" % n)])
    elif path == "/redirect-cookie":
        respond(conn, 302, b"", [("Location", "/echo"), ("Set-Cookie", "via=redirect; Path=/")])
    elif path == "/slow":
        time.sleep(10)
        respond(conn, 200, b"late")
    elif path.startswith("/status/"):
        code = int(path.split("/")[2])
        respond(conn, code, ("status body %d" % code).encode())
    else:
        respond(conn, 404, b"no such path")


def handle(conn, conn_id):
    buf = b""
    try:
        with conn:
            while True:
                request, buf = read_request(conn, buf)
                if request is None:
                    return
                head, raw = request
                answer(conn, conn_id, head, raw)
    except (OSError, ssl.SSLError, Drop):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--lifetime", type=float, default=120)
    args = parser.parse_args()
    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print("PORT %d" % server.getsockname()[1], flush=True)
    server.settimeout(0.5)
    end = time.monotonic() + args.lifetime
    conn_id = 0
    while time.monotonic() < end:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            continue
        conn.settimeout(None)
        conn_id += 1
        if context is not None:
            try:
                conn.settimeout(5)
                conn = context.wrap_socket(conn, server_side=True)
                conn.settimeout(None)
            except (OSError, ssl.SSLError):
                conn.close()
                continue
        threading.Thread(target=handle, args=(conn, conn_id), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
    sys.exit(0)
