"""Runs dxsim and talks to it with independent clients: the curl command line for HTTP and
python3-websockets for the push channel. Everything stays on 127.0.0.1, every wait is bounded,
and every simulator started here is stopped here."""

import asyncio
import json
import os
import re
import select
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

import websockets

DXSIM = None  # path of the dxsim binary, from --dxsim
WAIT_S = 10.0  # the longest any single wait in these tests may take

PUSH_QUERY = ("X-Atmosphere-tracking-id={tracking}&X-Atmosphere-Framework=2.3.2-javascript"
              "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize={track}"
              "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true"
              "&sessionState=dx-new&guest-mode=false")

UUID_RE = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")


class AsyncTest(unittest.IsolatedAsyncioTestCase):
    """Async tests that also run the curl command line, which blocks the loop on purpose."""

    async def asyncSetUp(self):
        asyncio.get_running_loop().slow_callback_duration = 2 * WAIT_S


def parse_args():
    """Takes --dxsim PATH off the command line and leaves the rest to unittest."""
    global DXSIM
    args = sys.argv[1:]
    if "--dxsim" in args:
        i = args.index("--dxsim")
        DXSIM = args[i + 1]
        del args[i:i + 2]
    sys.argv[1:] = args
    if not DXSIM or not os.access(DXSIM, os.X_OK):
        sys.exit("usage: %s --dxsim PATH [unittest args]" % sys.argv[0])


class Dxsim:
    """One simulator process on a port of its own choosing."""

    def __init__(self, *args, lifetime_s=90, control=True, log=True):
        self.dir = tempfile.TemporaryDirectory(prefix="dxsim-test-")
        self.log_path = os.path.join(self.dir.name, "dxsim.jsonl") if log else None
        cmd = [DXSIM, "--port", "0", "--lifetime-s", str(lifetime_s)]
        if control:
            cmd += ["--control-port", "0"]
        if self.log_path:
            cmd += ["--log", self.log_path]
        cmd += [str(a) for a in args]
        self.stderr_path = os.path.join(self.dir.name, "stderr")
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=err)
        self.port = None
        self.control_port = None
        deadline = time.monotonic() + WAIT_S
        buf = b""
        while self.port is None or (control and self.control_port is None):
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                self.stop(check=False)
                raise RuntimeError("dxsim did not start: %r" % self.stderr())
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if not ready:
                continue
            chunk = os.read(self.proc.stdout.fileno(), 4096)
            if not chunk:
                continue
            buf += chunk
            for line in buf.decode().splitlines():
                if line.startswith("port="):
                    self.port = int(line[5:])
                if line.startswith("control-port="):
                    self.control_port = int(line[13:])

    def stderr(self):
        with open(self.stderr_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self, check=True):
        """Ends the simulator with SIGTERM (if it still runs). With check, a simulator that did not
        end cleanly (status 0, nothing on standard error, which is where sanitizer reports go)
        fails the test."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=WAIT_S)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=WAIT_S)
        if self.proc.stdout:
            self.proc.stdout.close()
        if check and (self.proc.returncode != 0 or self.stderr()):
            raise AssertionError("dxsim ended with status %s: %s" % (self.proc.returncode, self.stderr()[-3000:]))

    def close(self):
        try:
            self.stop()
        finally:
            self.dir.cleanup()

    def alive(self):
        return self.proc.poll() is None

    def base(self, scheme="http"):
        return "%s://127.0.0.1:%d" % (scheme, self.port)

    def log_entries(self):
        with open(self.log_path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]

    def control(self, method, path, body=None):
        return curl(method, "http://127.0.0.1:%d%s" % (self.control_port, path), body=body)


class Reply:
    def __init__(self, status, headers, body):
        self.status = status
        self.headers = headers  # list of (name, value) in order
        self.body = body

    def header_values(self, name):
        return [v for k, v in self.headers if k.lower() == name.lower()]

    def json(self):
        return json.loads(self.body)

    def __repr__(self):
        return "Reply(%d, %r)" % (self.status, self.body[:300])


def curl(method, url, headers=(), body=None, cookie_jar=None, extra=()):
    """One request with the curl command line; returns status, headers in order and body."""
    with tempfile.TemporaryDirectory(prefix="dxsim-curl-") as d:
        head_file, body_file = os.path.join(d, "head"), os.path.join(d, "body")
        cmd = ["curl", "-sS", "--max-time", str(int(WAIT_S)), "-X", method, "-D", head_file, "-o", body_file,
               "-w", "%{http_code}", "--noproxy", "*"]
        for name, value in headers:
            cmd += ["-H", "%s: %s" % (name, value)]
        if body is not None:
            cmd += ["--data-binary", body]
        if cookie_jar:
            cmd += ["-b", cookie_jar, "-c", cookie_jar]
        cmd += list(extra)
        cmd.append(url)
        done = subprocess.run(cmd, capture_output=True, text=True, timeout=WAIT_S + 5)
        if done.returncode != 0 and not os.path.exists(head_file):
            raise RuntimeError("curl failed: %s" % done.stderr)
        parsed = []
        with open(head_file, encoding="latin-1", newline="") as f:
            blocks = [b for b in f.read().split("\r\n\r\n") if b.strip()]
        for line in blocks[-1].split("\r\n")[1:] if blocks else []:
            name, _, value = line.partition(":")
            parsed.append((name.strip(), value.strip()))
        text = ""
        if os.path.exists(body_file):
            with open(body_file, encoding="utf-8", errors="replace") as f:
                text = f.read()
        return Reply(int(done.stdout or 0), parsed, text)


class Browser:
    """A browser session as the platform sees it: a cookie jar (curl's), the CSRF token scraped
    from the landing page, and the tracking id of the push channel once one is open."""

    def __init__(self, sim, scheme="http", base_path="", curl_extra=()):
        self.sim = sim
        self.base = sim.base(scheme) + base_path
        self.jar = os.path.join(sim.dir.name, "jar-%d-%d" % (id(self), time.monotonic_ns()))
        self.csrf = ""
        self.tracking_id = ""
        self.curl_extra = tuple(curl_extra)

    def landing(self):
        r = curl("GET", self.base + "/", cookie_jar=self.jar, extra=self.curl_extra)
        m = re.search(r'name="csrf" content="([^"]*)"', r.body)
        self.csrf = m.group(1) if m else ""
        return r

    def login(self, username="demo", password="demo-pass"):
        body = json.dumps({"password": password, "username": username}, separators=(",", ":"))
        return curl("POST", self.base + "/api/auth/login", body=body, cookie_jar=self.jar, extra=self.curl_extra,
                    headers=[("Content-Type", "application/json; charset=UTF-8"), ("X-Requested-With", "XMLHttpRequest")])

    def session_cookie(self):
        cookies = {}
        with open(self.jar) as f:
            for line in f:
                parts = line.rstrip("\n").split("\t")
                if len(parts) == 7:
                    cookies[parts[5]] = parts[6]
        return cookies.get("JSESSIONID", "")

    def api(self, method, path, body=None, csrf=None, tracking_id=None, query=None):
        headers = [("Content-Type", "application/json; charset=UTF-8"), ("Accept", "*/*"),
                   ("X-Requested-With", "XMLHttpRequest"),
                   ("X-CSRF-Token", self.csrf if csrf is None else csrf),
                   ("X-Atmosphere-tracking-id", self.tracking_id if tracking_id is None else tracking_id),
                   ("Origin", self.base), ("Referer", self.base + "/")]
        url = self.base + path
        if query:
            url += "?" + urllib.parse.urlencode(query)
        if isinstance(body, (dict, list)):
            body = json.dumps(body, separators=(",", ":"))
        return curl(method, url, headers=headers, body=body, cookie_jar=self.jar, extra=self.curl_extra)

    def push_url(self, tracking="0", track="true"):
        base = self.base.replace("https://", "wss://").replace("http://", "ws://")
        return base + "/client/connector?" + PUSH_QUERY.format(tracking=tracking, track=track)


def split_tracked(frame):
    """Splits a frame in the tracked-length format ("<len>|<message>", messages separated by
    "|") strictly: every length must match its message exactly."""
    messages, i = [], 0
    while i < len(frame):
        bar = frame.index("|", i)
        length_text = frame[i:bar]
        if not length_text.isdigit():
            raise ValueError("no length prefix at %d in %r" % (i, frame[:200]))
        length = int(length_text)
        message = frame[bar + 1:bar + 1 + length]
        if len(message) != length:
            raise ValueError("frame shorter than its length prefix: %r" % frame[:200])
        messages.append(message)
        i = bar + 1 + length
        if i < len(frame):
            if frame[i] != "|":
                raise ValueError("message longer than its length prefix: %r" % frame[:200])
            i += 1
    return messages


class Push:
    """The push channel through python3-websockets."""

    def __init__(self, ws):
        self.ws = ws
        self.frames = []
        self.pending = []
        self.tracking_id = None
        self.heartbeat_ms = None

    @classmethod
    async def open(cls, browser, tracking="0", track="true", ssl_context=None, cookie=None):
        cookie = browser.session_cookie() if cookie is None else cookie
        ws = await websockets.connect(browser.push_url(tracking, track), extra_headers=[("Cookie", "JSESSIONID=" + cookie)],
                                      origin=browser.base, open_timeout=WAIT_S, close_timeout=WAIT_S,
                                      max_size=16 * 1024 * 1024, ssl=ssl_context)
        push = cls(ws)
        first = await push.frame()
        parts = split_tracked(first)[0].split("|") if track == "true" else first.split("|")
        push.tracking_id, push.heartbeat_ms = parts[0], int(parts[1])
        browser.tracking_id = push.tracking_id
        return push

    async def frame(self, timeout=WAIT_S):
        frame = await asyncio.wait_for(self.ws.recv(), timeout)
        self.frames.append(frame)
        return frame

    async def messages(self, timeout=WAIT_S):
        """The envelopes of the next frame that carries any (heartbeats are skipped)."""
        deadline = time.monotonic() + timeout
        while True:
            frame = await self.frame(max(deadline - time.monotonic(), 0.01))
            parts = split_tracked(frame)
            if parts == ["X"]:
                continue
            return [json.loads(p) for p in parts]

    async def next_message(self, timeout=WAIT_S):
        """The next envelope, in arrival order; what wait_for left of a frame comes first."""
        if not self.pending:
            self.pending.extend(await self.messages(timeout))
        return self.pending.pop(0)

    async def wait_for(self, predicate, timeout=WAIT_S):
        """Reads envelopes until one satisfies the predicate and returns it; the envelopes after
        it stay for the next read."""
        deadline = time.monotonic() + timeout
        while True:
            m = await self.next_message(max(deadline - time.monotonic(), 0.01))
            if predicate(m):
                return m

    async def collect(self, types, timeout=WAIT_S):
        """Reads envelopes until one of each type has arrived; returns the first of each."""
        found = {}
        deadline = time.monotonic() + timeout
        while not set(types) <= set(found):
            m = await self.next_message(max(deadline - time.monotonic(), 0.01))
            if m["type"] in types and m["type"] not in found:
                found[m["type"]] = m
        return found

    async def close(self):
        await self.ws.close()


def tls_context(cafile):
    ctx = ssl.create_default_context(cafile=cafile)
    return ctx


def make_certificate(directory):
    """A self-signed certificate for 127.0.0.1 made with the openssl command line."""
    cert, key = os.path.join(directory, "cert.pem"), os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout", key,
                    "-out", cert, "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True, timeout=60)
    return cert, key
