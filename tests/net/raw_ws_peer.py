#!/usr/bin/python3
"""A deliberately misbehaving WebSocket server for the client's bad-input tests.

Prints "PORT <n>" once it listens on 127.0.0.1. Each connection's request path picks one
canned behaviour (see BEHAVIOURS); the answers are written byte by byte as the test needs
them, which a real server library would refuse to do.
"""
import argparse
import base64
import hashlib
import socket
import struct
import sys
import threading
import time

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def frame(opcode, payload=b"", fin=True, rsv=0, mask=None, length=None):
    head = bytes([(0x80 if fin else 0) | rsv | opcode])
    n = len(payload) if length is None else length
    mask_bit = 0x80 if mask else 0
    if n < 126:
        head += bytes([mask_bit | n])
    elif n < 65536:
        head += bytes([mask_bit | 126]) + struct.pack("!H", n)
    else:
        head += bytes([mask_bit | 127]) + struct.pack("!Q", n)
    if mask:
        head += mask
        payload = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
    return head + payload


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None, None, b""
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    path = lines[0].split(b" ")[1].decode().split("?")[0]
    key = b""
    for line in lines[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"sec-websocket-key":
            key = value.strip()
    return path, key, head + b"\r\n\r\n" + rest


def accept(key):
    return base64.b64encode(hashlib.sha1(key + GUID).digest())


def switching(key, accept_value=None, upgrade=b"websocket", connection=b"Upgrade", extra=b""):
    out = b"HTTP/1.1 101 Switching Protocols\r\n"
    if upgrade is not None:
        out += b"Upgrade: " + upgrade + b"\r\n"
    if connection is not None:
        out += b"Connection: " + connection + b"\r\n"
    out += b"Sec-WebSocket-Accept: " + (accept_value or accept(key)) + b"\r\n" + extra + b"\r\n"
    return out


def read_client_frame(conn, buf):
    """Reads one masked client frame; returns (opcode, payload, rest of buffer)."""
    def need(n):
        nonlocal buf
        while len(buf) < n:
            chunk = conn.recv(65536)
            if not chunk:
                raise EOFError
            buf += chunk
    need(2)
    opcode = buf[0] & 0x0F
    n = buf[1] & 0x7F
    pos = 2
    if n == 126:
        need(4)
        n = struct.unpack("!H", buf[2:4])[0]
        pos = 4
    elif n == 127:
        need(10)
        n = struct.unpack("!Q", buf[2:10])[0]
        pos = 10
    need(pos + 4 + n)
    mask = buf[pos:pos + 4]
    payload = bytes(b ^ mask[i % 4] for i, b in enumerate(buf[pos + 4:pos + 4 + n]))
    return opcode, payload, buf[pos + 4 + n:]


def serve(conn):
    path, key, raw = read_request(conn)
    if path is None:
        return
    good = switching(key)
    text = lambda payload: frame(0x1, payload)
    if path == "/echo-request":
        conn.sendall(good + text(raw) + frame(0x8, struct.pack("!H", 1000)))
        time.sleep(1)
    elif path == "/status-200":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    elif path == "/bad-accept":
        conn.sendall(switching(key, accept_value=b"dGhpcyBpcyBub3QgdGhlIGtleQ=="))
    elif path == "/no-upgrade":
        conn.sendall(switching(key, upgrade=None))
    elif path == "/no-connection":
        conn.sendall(switching(key, connection=None))
    elif path == "/extension":
        conn.sendall(switching(key, extra=b"Sec-WebSocket-Extensions: permessage-deflate\r\n"))
    elif path == "/not-http":
        conn.sendall(b"SSH-2.0-OpenSSH_9.2\r\n")
    elif path == "/masked-frame":
        conn.sendall(good + frame(0x1, b"hidden", mask=b"\x01\x02\x03\x04"))
    elif path == "/rsv-bits":
        conn.sendall(good + frame(0x1, b"compressed?", rsv=0x40))
    elif path == "/bad-opcode":
        conn.sendall(good + frame(0x3, b"?"))
    elif path == "/oversize":
        # Only the header: the client must refuse it without waiting for the payload.
        conn.sendall(good + frame(0x2, length=1 << 40))
    elif path == "/oversize-message":
        conn.sendall(good + frame(0x2, b"a" * 600, fin=False) + frame(0x0, b"b" * 600))
    elif path == "/invalid-utf8":
        conn.sendall(good + frame(0x1, b"\xff\xfe"))
    elif path == "/orphan-continuation":
        conn.sendall(good + frame(0x0, b"tail"))
    elif path == "/fragmented-ping":
        conn.sendall(good + frame(0x9, b"hb", fin=False))
    elif path == "/bad-close":
        conn.sendall(good + frame(0x8, b"\x03"))
    elif path == "/truncated":
        conn.sendall(good + frame(0x1, b"0123456789")[:6])
    elif path == "/eof":
        conn.sendall(good)
    elif path == "/hang":
        time.sleep(30)
    elif path == "/split":
        # Half a frame, then the rest only after the client has shown it is still reading.
        whole = frame(0x1, b"x" * 300)
        conn.sendall(good + frame(0x1, b"first") + whole[:150])
        opcode, payload, _ = read_client_frame(conn, b"")
        if opcode == 0x1 and payload == b"more":
            conn.sendall(whole[150:])
        time.sleep(1)
    elif path == "/early-frame":
        # The first frame travels in the same segment as the answer's head.
        conn.sendall(good + text(b"hello early"))
        time.sleep(1)
    elif path == "/close-answer":
        # Sends a close code and reports the code of the client's answer.
        conn.sendall(good + frame(0x8, struct.pack("!H", 4001) + b"bye"))
        try:
            opcode, payload, _ = read_client_frame(conn, b"")
            code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
            print("ANSWER %d %s" % (opcode, code), flush=True)
        except EOFError:
            print("ANSWER none", flush=True)
    elif path == "/client-frames":
        # Reports every client frame: opcode, masked flag and length.
        conn.sendall(good)
        buf = b""
        try:
            while True:
                while len(buf) < 2:
                    chunk = conn.recv(65536)
                    if not chunk:
                        raise EOFError
                    buf += chunk
                masked = bool(buf[1] & 0x80)
                opcode, payload, buf = read_client_frame(conn, buf)
                print("FRAME %d %s %d %s" % (opcode, masked, len(payload), payload[:20].hex()), flush=True)
                if opcode == 0x8:
                    conn.sendall(frame(0x8, payload[:2]))
                    break
        except EOFError:
            print("EOF", flush=True)
    elif path == "/redirect-other-host":
        # Same port, another host name: another origin for the browser's rules.
        port = conn.getsockname()[1]
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: ws://localhost:%d/echo-request\r\nContent-Length: 0\r\n\r\n" % port)
    elif path == "/redirect-same-origin":
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: /echo-request\r\nContent-Length: 0\r\n\r\n")
    elif path.endswith("/client/connector"):
        atmosphere(conn, good, path.split("/")[1])
    elif path.startswith("/loop"):
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n")
    else:
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")


TRACKING_ID = b"0f8fad5b-d9cb-469f-a165-70867728950e"


def atmo(message):
    """One Atmosphere message with its length prefix, as a text frame."""
    return frame(0x1, b"%d|%s" % (len(message), message))


def quote_frame(n, symbols, size):
    """A frame of QUOTE messages, about `size` bytes, the n-th of the flood."""
    parts = []
    total = 0
    i = 0
    while total < size:
        sym = symbols[i % len(symbols)]
        body = b'{"type":"QUOTE","accountId":null,"body":[{"symbol":"%s","bid":%d.25,"ask":%d.75}]}' % (
            sym, n, n)
        parts.append(b"%d|%s" % (len(body), body))
        total += len(body) + 8
        i += 1
    return frame(0x1, b"|".join(parts))


def atmosphere(conn, good, scenario):
    """The platform's push channel at its worst: /<scenario>/client/connector."""
    if scenario == "silent":
        # The handshake announces a 300 ms heartbeat, then nothing for 1.5 s, then heartbeats.
        conn.sendall(good + atmo(TRACKING_ID + b"|300|X|"))
        time.sleep(1.5)
        for _ in range(40):
            conn.sendall(atmo(b"X"))
            time.sleep(0.1)
        conn.sendall(frame(0x8, struct.pack("!H", 1000)))
    elif scenario.startswith("flood-"):
        # flood-<n>: n large frames of quotes for a few symbols, faster than anyone reads them.
        conn.sendall(good + atmo(TRACKING_ID + b"|30000|X|"))
        symbols = [b"SYM%d" % i for i in range(8)]
        for n in range(1, int(scenario[6:]) + 1):
            conn.sendall(quote_frame(n, symbols, 512 * 1024))
        conn.sendall(frame(0x8, struct.pack("!H", 1000)))
        time.sleep(1)
    else:
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n")


def handle(conn):
    try:
        with conn:
            serve(conn)
    except (OSError, EOFError):
        pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lifetime", type=float, default=120)
    args = parser.parse_args()
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.bind(("127.0.0.1", 0))
    server.listen(16)
    print("PORT %d" % server.getsockname()[1], flush=True)
    server.settimeout(0.5)
    end = time.monotonic() + args.lifetime
    while time.monotonic() < end:
        try:
            conn, _ = server.accept()
        except socket.timeout:
            continue
        conn.settimeout(None)
        threading.Thread(target=handle, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
    sys.exit(0)
