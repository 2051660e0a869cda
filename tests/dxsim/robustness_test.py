"""Bad input over raw sockets and rude WebSocket clients: each gets an answer or loses its
connection, and the simulator goes on serving everyone else. Also its bounded lifetime."""

import asyncio
import os
import socket
import subprocess
import time
import unittest

import websockets

import dxsim_harness as h


def exchange(port, data, read_until_close=True):
    """Sends raw bytes and returns what comes back until the server closes (bounded)."""
    with socket.create_connection(("127.0.0.1", port), timeout=h.WAIT_S) as s:
        s.sendall(data)
        chunks = []
        deadline = time.monotonic() + h.WAIT_S
        while time.monotonic() < deadline:
            try:
                chunk = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            chunks.append(chunk)
            if not read_until_close:
                break
        return b"".join(chunks)


class BadInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.sim = h.Dxsim("--tick-ms", "100")

    @classmethod
    def tearDownClass(cls):
        cls.sim.close()

    def assert_still_serving(self):
        self.assertTrue(self.sim.alive())
        b = h.Browser(self.sim)
        self.assertEqual(b.landing().status, 200)
        self.assertTrue(b.login().json()["loginInfoTO"]["successful"])

    def test_malformed_and_oversized_requests_are_answered_then_dropped(self):
        port = self.sim.port
        cases = [
            ("not http", b"HELLO THERE\r\n\r\n", b"HTTP/1.1 400"),
            ("bad version", b"GET / HTTP/9.9\r\n\r\n", b"HTTP/1.1 400"),
            ("bad content length", b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
             b"HTTP/1.1 400"),
            ("head too large", b"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 40000 + b"\r\n\r\n", b"HTTP/1.1 431"),
            ("declared body too large", b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n\r\n",
             b"HTTP/1.1 413"),
            ("chunked body too large", b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             + (b"8000\r\n" + b"x" * 0x8000 + b"\r\n") * 3 + b"0\r\n\r\n", b"HTTP/1.1 413"),
            ("bad chunk", b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
             b"HTTP/1.1 400"),
            ("binary noise", bytes(range(256)) * 8, b"HTTP/1.1 400"),
        ]
        for name, data, start in cases:
            with self.subTest(name):
                reply = exchange(port, data)
                self.assertTrue(reply.startswith(start), reply[:120])
        self.assert_still_serving()

    def test_pipelined_requests_are_answered_in_order(self):
        reply = exchange(self.sim.port, b"GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 404"), reply[:80])
        self.assertIn(b"HTTP/1.1 200", reply)
        self.assertIn(b'name="csrf"', reply)

    def test_a_client_that_waits_for_continue_gets_it(self):
        body = b'{"password":"demo-pass","username":"demo"}' + b" " * 3000
        head = (b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                b"Expect: 100-continue\r\nConnection: close\r\nContent-Length: %d\r\n\r\n" % len(body))
        with socket.create_connection(("127.0.0.1", self.sim.port), timeout=h.WAIT_S) as s:
            s.sendall(head)
            interim = s.recv(4096)
            self.assertEqual(interim, b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(body)
            reply = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        self.assertTrue(reply.startswith(b"HTTP/1.1 403"), reply[:80])  # no session cookie: refused, but answered

    def test_clients_that_leave_half_way(self):
        port = self.sim.port
        partial = [b"", b"GET / HT", b"POST /api/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"user",
                   b"GET / HTTP/1.1\r\nHost: x\r\n"]
        for data in partial * 5:
            s = socket.create_connection(("127.0.0.1", port), timeout=h.WAIT_S)
            s.sendall(data)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")  # reset on close
            s.close()
        self.assert_still_serving()

    def test_rude_push_clients(self):
        async def scenario():
            b = h.Browser(self.sim)
            b.landing()
            b.login()
            # Connections that vanish during the first burst, with and without a Close frame.
            for _ in range(5):
                ws = await websockets.connect(b.push_url(), extra_headers=[("Cookie", "JSESSIONID=" + b.session_cookie())],
                                              open_timeout=h.WAIT_S)
                ws.transport.abort()
            ws = await websockets.connect(b.push_url(), extra_headers=[("Cookie", "JSESSIONID=" + b.session_cookie())],
                                          open_timeout=h.WAIT_S)
            await ws.close()
            # A client that writes to a channel nobody reads from, and sends binary noise.
            push = await h.Push.open(b)
            await push.ws.send("hello platform")
            await push.ws.send(os.urandom(1000))
            await push.collect({"ACCOUNTS"})
            await push.close()
            # A raw upgrade request that never finishes the handshake.
            raw = socket.create_connection(("127.0.0.1", self.sim.port), timeout=h.WAIT_S)
            raw.sendall(b"GET /client/connector HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n")
            raw.close()

        asyncio.run(scenario())
        self.assert_still_serving()
        logged = [e for e in self.sim.log_entries() if e["kind"] == "frame-in"]
        self.assertTrue(any(e["text"] == "hello platform" for e in logged))


class Lifetime(unittest.TestCase):
    def test_the_simulator_ends_by_itself(self):
        sim = h.Dxsim("--tick-ms", "0", lifetime_s=1)
        try:
            sim.proc.wait(timeout=h.WAIT_S * 2)
            self.assertEqual(sim.proc.returncode, 0)
        finally:
            sim.close()

    def test_bad_command_lines_are_refused(self):
        cases = [["--port", "70000"], ["--lifetime-s", "0"], ["--seed", "x"], ["--nope"], ["--tls-cert", "a.pem"],
                 ["--http-status", "/x=42"], ["--http-delay", "nopath=5"], ["--scenario", "/nonexistent.toml"],
                 ["--base-path", "trade"], ["--port"]]
        for args in cases:
            with self.subTest(args=args):
                done = subprocess.run([h.DXSIM] + args, capture_output=True, text=True, timeout=h.WAIT_S)
                self.assertEqual(done.returncode, 2, done.stderr)
                self.assertTrue(done.stderr.startswith("dxsim: "), done.stderr)
                self.assertEqual(done.stdout, "")

    def test_the_same_seed_gives_the_same_market(self):
        quotes = []
        for _ in range(2):
            sim = h.Dxsim("--seed", "42", "--tick-ms", "0")
            try:
                for _ in range(20):
                    sim.control("POST", "/step")
                quotes.append([(q["symbol"], q["bid"], q["ask"]) for q in sim.control("GET", "/state").json()["quotes"]])
            finally:
                sim.close()
        self.assertEqual(quotes[0], quotes[1])
        self.assertNotEqual(quotes[0][0][1], 182.39)  # it did move


if __name__ == "__main__":
    h.parse_args()
    unittest.main()
