#!/usr/bin/env python3
"""The real ambrel-tui binary in a real terminal (a private tmux server) against dxsim.

Run by ctest inside a private user namespace (unshare -Ur), so the credentials that start-up
moves into the kernel keyring never touch the user's own keyring.
"""
import argparse
import json
import os
import re
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

ARGS = None


# The header while the program reconnects by itself, whatever the attempt.
RECONNECTING = re.compile(r"RECONNECTING \(attempt \d+")


def wait_line(proc, key, timeout=20):
    deadline = time.time() + timeout
    seen = ""
    while time.time() < deadline:
        line = proc.stdout.readline()
        if not line:
            break
        seen += line
        m = re.match(rf"{key}=(\d+)", line.strip())
        if m:
            return int(m.group(1))
    raise AssertionError(f"no {key}= line from the simulator: {seen!r}")


class Tmux:
    def __init__(self, socket, width=120, height=40):
        self.socket = socket
        self.width, self.height = width, height

    def run(self, *args, check=True):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args], check=check,
                              capture_output=True, text=True, timeout=10)

    def screen(self):
        return self.run("capture-pane", "-p", "-t", "e2e").stdout

    def keys(self, *keys):
        self.run("send-keys", "-t", "e2e", *keys)

    def display(self, fmt):
        return self.run("display-message", "-p", "-t", "e2e", fmt).stdout.strip()

    def wait_for(self, *texts, timeout=20):
        """Waits for one capture that holds every text (a string, or a compiled pattern) and
        returns it: a frame caught half drawn shows some of them and is read again."""
        def found(text, screen):
            return text.search(screen) if isinstance(text, re.Pattern) else text in screen

        deadline = time.time() + timeout
        screen = ""
        while time.time() < deadline:
            screen = self.screen()
            if all(found(text, screen) for text in texts):
                return screen
            time.sleep(0.1)
        missing = [getattr(text, "pattern", text) for text in texts if not found(text, screen)]
        raise AssertionError(f"{missing!r} never appeared; screen:\n{screen}")

    def wait_for_count(self, pattern, count, timeout=15):
        """Waits until `pattern` matches exactly `count` times in one capture."""
        deadline = time.time() + timeout
        screen = ""
        while time.time() < deadline:
            screen = self.screen()
            if len(pattern.findall(screen)) == count:
                return screen
            time.sleep(0.1)
        raise AssertionError(f"{pattern.pattern!r} not {count} times; screen:\n{screen}")

    def wait_moved(self, pattern, group, first, what, timeout=20):
        """Waits until `group` of `pattern` on screen differs from `first` (a match of it)."""
        deadline = time.time() + timeout
        now = None
        while time.time() < deadline:
            now = pattern.search(self.screen())
            if now and now.group(group) != first.group(group):
                return now
            time.sleep(0.2)
        raise AssertionError(f"{what} never moved from {first.group(group)}; screen:\n{self.screen()}")

    def wait_gone(self, text, timeout=20):
        deadline = time.time() + timeout
        screen = ""
        while time.time() < deadline:
            screen = self.screen()
            if text not in screen:
                return screen
            time.sleep(0.1)
        raise AssertionError(f"{text!r} stayed; screen:\n{screen}")


def quit_cleanly(case):
    """Presses q and checks that the program in case.tmux ended with status 0."""
    t = case.tmux
    t.keys("q")
    deadline = time.time() + 10
    while time.time() < deadline and t.display("#{pane_dead}") != "1":
        time.sleep(0.1)
    case.assertEqual(t.display("#{pane_dead}"), "1")
    with open(case.exit_file) as f:
        case.assertEqual(f.read().strip(), "0")


def restart_on_the_same_ports(case, log_name):
    """Starts case.sim again with its arguments, on the ports the last one took (case.port, and
    case.control when it has a control port) and logging to `log_name` in case.tmp."""
    args = [str(a) for a in case.sim.args]
    args[args.index("--port") + 1] = str(case.port)
    if "--control-port" in args:
        args[args.index("--control-port") + 1] = str(case.control)
    args[args.index("--log") + 1] = os.path.join(case.tmp.name, log_name)
    for _ in range(50):
        case.sim = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        try:
            case.assertEqual(wait_line(case.sim, "port"), case.port)
            return
        except AssertionError:
            case.sim.wait(timeout=10)
            case.sim.stdout.close()
            time.sleep(0.1)  # the old listener's port is not free yet
    case.fail("the simulator did not come back on its port")


def kill_sim(case):
    case.sim.kill()
    case.sim.wait(timeout=10)
    case.sim.stdout.close()


class SimulatorSession(unittest.TestCase):
    """The binary in tmux against a fresh dxsim; SIM_ARGS adds the simulator's faults and
    CONFIG_EXTRA sections to the configuration."""
    SIM_ARGS = []
    CONFIG_EXTRA = ""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = os.path.join(self.tmp.name, "home")
        os.makedirs(self.home)
        self.sim = subprocess.Popen(
            [ARGS.dxsim, "--port", "0", "--control-port", "0", "--scenario", ARGS.scenario,
             "--lifetime-s", "180", "--tick-ms", "200", "--log", os.path.join(self.tmp.name, "sim.jsonl"),
             "--strict-headers", *self.SIM_ARGS],
            stdout=subprocess.PIPE, text=True)
        self.port = wait_line(self.sim, "port")
        self.control = wait_line(self.sim, "control-port")
        self.config = os.path.join(self.tmp.name, "config.toml")
        with open(self.config, "w") as f:
            f.write(f'[broker]\nbase_url = "http://127.0.0.1:{self.port}"\n'
                    'username = "demo"\npassword = "demo-pass"\n'
                    f'[tui]\nrefresh_ms = 50\ndebug_log = "{self.tmp.name}/debug.log"\n' + self.CONFIG_EXTRA)
        self.tmux = Tmux(f"ambrel-e2e-{os.getpid()}")
        env = f"env -i HOME={self.home} LANG=C.UTF-8 TERM=xterm-256color PATH=/usr/bin:/bin"
        self.exit_file = os.path.join(self.tmp.name, "exit-status")
        self.tmux.run("new-session", "-d", "-s", "e2e", "-x", "120", "-y", "40",
                      f"{env} {ARGS.binary} -c {self.config}; echo $? > {self.exit_file}")
        self.tmux.run("set-option", "-t", "e2e", "remain-on-exit", "on")

    def tearDown(self):
        self.tmux.run("kill-server", check=False)
        self.sim.terminate()
        self.sim.wait(timeout=10)
        self.tmp.cleanup()

    def placed_orders(self):
        """(orderId, orderChainId) of every order the platform accepted, from its log."""
        placed, pending = [], set()
        with open(os.path.join(self.tmp.name, "sim.jsonl")) as f:
            for line in f:
                entry = json.loads(line)
                if entry["kind"] == "request" and entry["path"] == "/api/orders/single":
                    pending.add(entry["conn"])
                elif entry["kind"] == "response" and entry["conn"] in pending:
                    pending.discard(entry["conn"])
                    if entry["status"] == 200:
                        answer = json.loads(entry["body"])
                        placed.append((str(answer["orderId"]), str(answer["orderChainId"])))
        return placed

    def journal(self):
        """Every row of the order journal the program wrote under its HOME."""
        path = os.path.join(self.home, ".local", "share", "ambrel", "orders.db")
        self.assertTrue(os.path.exists(path), "no order journal was written")
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        try:
            return db.execute("SELECT account_id, order_id, order_chain_id, instrument, side, order_type, "
                              "quantity, status FROM orders ORDER BY id").fetchall()
        finally:
            db.close()

    def control_post(self, path):
        req = urllib.request.Request(f"http://127.0.0.1:{self.control}{path}", data=b"", method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            return r.read()

    def sim_requests(self, path):
        out = []
        with open(os.path.join(self.tmp.name, "sim.jsonl")) as f:
            for line in f:
                entry = json.loads(line)
                if entry.get("path") == path and "method" in entry:
                    out.append(entry)
        return out

    def order_symbols(self):
        symbols = []
        for r in self.sim_requests("/api/orders/single"):
            m = re.search(r'"symbol"\s*:\s*"([A-Z]+)"', r.get("body", ""))
            symbols.append(m.group(1) if m else "?")
        return symbols

    def quit_and_wait(self, limit=10):
        """Presses q; the seconds until the program ended."""
        start = time.time()
        self.tmux.keys("q")
        while time.time() - start < limit and self.tmux.display("#{pane_dead}") != "1":
            time.sleep(0.05)
        self.assertEqual(self.tmux.display("#{pane_dead}"), "1")
        return time.time() - start

    def connect_on_acme(self):
        """Connects and highlights the ACME position (through GLBX, so its quote is live)."""
        t = self.tmux
        t.keys("c")
        t.wait_for(" CONNECTED")
        t.wait_for("Positions (2)")
        t.keys("j")
        t.wait_for("  GLBX  Bid ")
        t.keys("k")
        t.wait_for("  ACME  Bid ")

    def debug_log(self):
        with open(os.path.join(self.tmp.name, "debug.log")) as f:
            return f.read()


class SlowPlatform(SimulatorSession):
    """Order requests take seconds: the screen keeps moving and quitting does not wait."""
    SIM_ARGS = ["--http-delay", "/api/orders/single=8000"]

    def test_the_screen_lives_while_an_order_waits_and_q_does_not_wait(self):
        t = self.tmux
        t.wait_for("DISCONNECTED")
        self.connect_on_acme()
        t.keys("!")
        screen = t.wait_for(re.compile(r"Buy ACME ×1 @ [0-9.]+ … sending"))
        quote = re.search(r"  ACME  Bid .*", screen).group(0)

        # While the order waits: quotes move, and j and Tab act at once.
        deadline = time.time() + 6
        while time.time() < deadline:
            now = t.screen()
            line = re.search(r"  ACME  Bid .*", now)
            if line and line.group(0) != quote:
                break
            time.sleep(0.1)
        self.assertIn(" … sending", now, "the answer came before the quote moved")
        self.assertNotEqual(line and line.group(0), quote, "no quote moved while the order waited")
        t.keys("j")
        t.wait_for("  GLBX  Bid ", timeout=2)
        t.keys("Tab")
        t.wait_for("Orders (0) — Tab:switch", " … sending", timeout=2)

        # The answer replaces the pending line.
        t.wait_for("Buy ACME ×1 @ ", timeout=15)
        t.wait_gone(" … sending", timeout=15)
        t.wait_for("Orders (1)")

        # q while an order is on the wire ends the program without waiting for the answer.
        t.keys("Tab")
        t.wait_for("Positions (2) — Tab:switch")
        t.keys("!")
        t.wait_for(" … sending")
        self.assertLess(self.quit_and_wait(), 4.0)
        self.assertRegex(self.debug_log(), r"possibly sent: Buy GLBX ×1 @ ")


class ThePlatformGoesAway(SimulatorSession):
    """The platform's session expires, then the platform dies and comes back on the same ports:
    the terminal renews and reconnects by itself, and sends nothing the trader did not send
    after it."""

    def restart_sim(self, log_name):
        restart_on_the_same_ports(self, log_name)

    def kill_sim(self):
        kill_sim(self)

    def test_an_expired_session_and_a_restarted_platform(self):
        t = self.tmux
        t.wait_for("DISCONNECTED")
        self.connect_on_acme()
        t.keys("!")
        t.wait_for("Orders (1)")
        self.assertEqual(len(self.placed_orders()), 1)

        # The session expires and nothing tells the terminal: the next order is answered 401,
        # was not executed, is not sent again, and a new login follows at once.
        self.control_post("/expire-sessions?push=keep")
        t.keys("!")
        t.wait_for(re.compile(r"Buy ACME ×1 @ [0-9.]+: not sent — session renewed, press again"))
        t.wait_for(" CONNECTED", "Reconnected to dxtrade", "Orders (1)", "Positions (2)", "  ACME  Bid ")
        time.sleep(0.5)
        self.assertEqual(len(self.order_symbols()), 2)
        self.assertEqual(len(self.placed_orders()), 1)

        # The platform dies: RECONNECTING, and a hotkey meanwhile sends nothing and says why.
        self.kill_sim()
        t.wait_for(RECONNECTING, "Broker stream ended — data is no longer live")
        t.keys("!")
        t.wait_for("Reconnecting to the broker — nothing sent")
        t.wait_for("Reconnect failed")  # one attempt found it still gone

        # It comes back on the same port: the terminal is back with no key pressed, with its
        # positions, the session's order and live quotes.
        self.restart_sim("sim-2.jsonl")
        back = time.time()
        t.wait_for(" CONNECTED", "Positions (2)", "Orders (1)", "  ACME  Bid ", timeout=40)
        print(f"\nplatform back to CONNECTED with live quotes: {time.time() - back:.2f} s", file=sys.stderr)
        time.sleep(0.5)
        with open(os.path.join(self.tmp.name, "sim-2.jsonl")) as f:
            self.assertNotIn('"/api/orders/single"', f.read(), "an order was sent after the reconnect")

        # Back again, with c pressed as it returns: how long the reconnect itself takes.
        self.kill_sim()
        t.wait_for(RECONNECTING)
        self.restart_sim("sim-3.jsonl")
        back = time.time()
        t.keys("c")
        t.wait_for(" CONNECTED", "Positions (2)", "  ACME  Bid ", timeout=20)
        print(f"platform back to CONNECTED with live quotes, c pressed: {time.time() - back:.2f} s", file=sys.stderr)

        # q while waiting to reconnect quits at once.
        self.kill_sim()
        t.wait_for(RECONNECTING)
        seconds = self.quit_and_wait()
        print(f"q during the back-off: {seconds:.2f} s", file=sys.stderr)
        self.assertLess(seconds, 4.0)
        self.restart_sim("sim-4.jsonl")  # for tearDown


class FlattenAgainstSimulator(SimulatorSession):
    """F with a resting order and two positions: asked first, then one cancel and one close per
    position, cancel first, and the platform's account is flat with nothing working."""
    SIM_ARGS = ["--tick-ms", "0"]

    def platform_account(self):
        with urllib.request.urlopen(f"http://127.0.0.1:{self.control}/state", timeout=10) as r:
            state = json.loads(r.read())
        return next(a for a in state["accounts"] if a["id"] == "DX-PAPER-01")

    def test_flatten_all_leaves_the_account_flat(self):
        t = self.tmux
        t.wait_for("DISCONNECTED")
        self.connect_on_acme()
        t.keys("M-1")  # sell 1 at the bid plus 0.05: above the ask of a still market, it rests
        t.wait_for(re.compile(r"ACME\s+SELL\s+LIMIT\s+1\.0.*WORKING"))

        t.keys("F")
        t.wait_for("Flatten 2 positions and cancel 1 order in PAPER01? y/n", "y: send, any other key: nothing")
        t.keys("n")
        t.wait_for("Not confirmed — nothing sent")
        t.keys("F")
        t.wait_for("Flatten 2 positions and cancel 1 order in PAPER01? y/n")
        time.sleep(0.3)
        self.assertEqual(self.sim_requests("/api/positions/close"), [])
        self.assertEqual(self.sim_requests("/api/orders/cancel"), [])
        t.keys("y")
        t.wait_for("Flatten done — ")
        t.wait_for(re.compile(r"ACME\s+SELL\s+LIMIT\s+1\.0.*CANCELLED"))

        closes = self.sim_requests("/api/positions/close")
        cancels = self.sim_requests("/api/orders/cancel")
        self.assertEqual(len(closes), 2)
        self.assertEqual(len(cancels), 1)
        with open(os.path.join(self.tmp.name, "sim.jsonl")) as f:
            paths = [json.loads(line).get("path") for line in f]
        asked = [p for p in paths if p in ("/api/positions/close", "/api/orders/cancel")]
        self.assertEqual(asked[0], "/api/orders/cancel", "a close went out before the cancel")
        deadline = time.time() + 10
        while time.time() < deadline:
            account = self.platform_account()
            if all(p["quantity"] == 0 for p in account["positions"]):
                break
            time.sleep(0.2)
        self.assertTrue(all(p["quantity"] == 0 for p in account["positions"]), account["positions"])
        self.assertFalse([o for o in account["orders"] if o["status"] == "WORKING"], account["orders"])
        t.keys("F")
        t.wait_for("Nothing to flatten in PAPER01")
        self.quit_and_wait()

        # The day without SQL: the journal this session wrote, read back by the report.
        env = {"HOME": self.home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        report = subprocess.run([ARGS.binary, "report", "--account", "DX-PAPER-01"], env=env, capture_output=True,
                                text=True, timeout=30)
        self.assertEqual(report.returncode, 0, report.stderr)
        self.assertRegex(report.stdout, r"\d\d:\d\d:\d\d  DX-PAPER-01 +ACME +SELL +100 ")
        self.assertRegex(report.stdout, r"DX-PAPER-01 +GLBX +BUY +200 ")
        self.assertIn("Total realized: ", report.stdout)
        csv = subprocess.run([ARGS.binary, "report", "--csv"], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(len(csv.stdout.splitlines()), 1 + 2, csv.stdout)
        bad = subprocess.run([ARGS.binary, "report", "--date", "yesterday"], env=env, capture_output=True, text=True,
                             timeout=30)
        self.assertEqual(bad.returncode, 2)
        self.assertIn("--date must be a day as YYYY-MM-DD", bad.stderr)


class LocatesAgainstSimulator(SimulatorSession):
    """L on a symbol: the platform quotes the locate, a accepts it, and the short sale then goes."""

    def test_a_locate_is_asked_quoted_and_accepted(self):
        t = self.tmux
        t.wait_for("DISCONNECTED")
        self.connect_on_acme()
        # Every position's last price, value and unrealized P&L, moving with the quotes (GLBX's
        # too, though ACME is the active symbol).
        row = re.compile(r"│GLBX +-200\.0 +([\d.]+) +(-[\d.]+) +([+-][\d.]+) ")
        first = row.search(t.wait_for(row, re.compile(r"│ACME +100\.0 +[\d.]+ +[\d.]+ +[+-][\d.]+ ")))
        last, value, pnl = float(first.group(1)), float(first.group(2)), float(first.group(3))
        # The last price shows in cents: 200 shares make a dollar of it.
        self.assertAlmostEqual(value, -200 * last, delta=1.01)
        self.assertAlmostEqual(pnl, (last - 48.10) * -200, delta=1.01)
        t.wait_moved(row, 3, first, "GLBX's P&L")
        t.keys("/", "I", "N", "I", "T", "Enter")
        t.wait_for("INIT is the active symbol")
        t.keys("L")
        t.wait_for(" Short locates — INIT ", "none today", "Enter:ask for a locate")
        t.keys("1", "0", "0", "0", "Enter")
        t.wait_for("Locate INIT ×1000: sent — the platform answers in the list")
        t.wait_for(re.compile(r"INIT +1000 +Quoted +LOCATE-A +0\.0300 +30\.00 +\d\d:\d\d:\d\d"))
        self.assertEqual(len(self.sim_requests("/api/shortlocate/issue")), 1)
        t.keys("a")
        t.wait_for(re.compile(r"INIT +1000 +Accepted +LOCATE-A"))
        self.assertEqual(len(self.sim_requests("/api/shortlocate/accept")), 1)
        # A second request, declined.
        t.keys("5", "0", "Enter")
        t.wait_for(re.compile(r"INIT +50 +Quoted"))
        t.keys("x")
        t.wait_for(re.compile(r"INIT +50 +Declined"))
        t.keys("Escape")
        t.wait_gone(" Short locates — INIT ")
        self.quit_and_wait()


class RiskGateAgainstSimulator(SimulatorSession):
    """The [risk] gate in front of the real order keys: what it holds back never reaches the
    platform."""
    CONFIG_EXTRA = "[risk]\nmax_order_quantity = 1\nduplicate_window_ms = 5000\nstart_disarmed = true\n"

    def wait_orders(self, count, timeout=15):
        deadline = time.time() + timeout
        while time.time() < deadline and len(self.order_symbols()) < count:
            time.sleep(0.1)
        self.assertEqual(len(self.order_symbols()), count)

    def test_disarmed_limits_and_repeats_send_nothing_until_allowed(self):
        t = self.tmux
        t.wait_for(" DISARMED", "t:arm/disarm")
        self.connect_on_acme()

        # Disarmed: the buy hotkey sends nothing and says how to arm.
        t.keys("!")
        t.wait_for("trading is off — press t to arm")
        time.sleep(1.0)
        self.assertEqual(self.order_symbols(), [])

        t.keys("t")
        screen = t.wait_for("Trading armed", " ARMED")
        self.assertNotIn("DISARMED", screen)

        # Above max_order_quantity: refused, named with its figures, nothing sent.
        t.keys("@")
        t.wait_for("Refused: 2 shares above max_order_quantity 1")
        time.sleep(1.0)
        self.assertEqual(self.order_symbols(), [])
        self.assertIn("Refused: 2 shares above max_order_quantity 1", self.debug_log())

        # Armed and within the limit: it goes out.
        t.keys("!")
        t.wait_for("Buy ACME ×1 @ ")
        self.wait_orders(1)

        # The same order from the form within the window, at another price: what it does
        # (buy 1 ACME) is the hotkey's order again, so it waits for one more press, and so does
        # the next.
        t.keys("b")
        t.wait_for(" Order Entry ")
        t.keys("1")
        t.keys("Tab")
        for _ in range(10):
            t.keys("BSpace")
        for key in "100":
            t.keys(key)
        t.wait_for("Price 100▌")
        t.keys("Enter")
        t.wait_for("again within 5000 ms: press once more to send")
        time.sleep(1.0)
        self.assertEqual(len(self.order_symbols()), 1)
        t.keys("Enter")
        t.wait_for("Sent: ")
        self.wait_orders(2)
        t.keys("Enter")
        t.wait_for("again within 5000 ms: press once more to send")
        time.sleep(1.0)
        self.assertEqual(len(self.order_symbols()), 2)
        t.keys("Enter")
        self.wait_orders(3)
        self.assertEqual(self.order_symbols(), ["ACME", "ACME", "ACME"])
        t.keys("Escape")
        t.wait_gone(" Order Entry ")

        # Disarmed again: nothing goes.
        t.keys("t")
        t.wait_for(" DISARMED")
        t.keys("!")
        t.wait_for("trading is off — press t to arm")
        time.sleep(1.0)
        self.assertEqual(len(self.order_symbols()), 3)
        self.quit_and_wait()


class QuickOrdersAndASwitch(SimulatorSession):
    CONFIG_EXTRA = "[account]\nallow_live = true\n"

    def test_quick_orders_all_show_and_a_switch_leaves_no_row_behind(self):
        t = self.tmux
        t.wait_for("DISCONNECTED")
        t.keys("c")
        t.wait_for(" CONNECTED", "Positions (2)", "PAPER01  PAPER")
        t.keys("j")
        t.wait_for("  GLBX  Bid ")
        # Six orders at the ask, each key read on its own: their fills arrive close together,
        # several between two frames, and every one of them reaches the table.
        for _ in range(6):
            t.keys("!")
            time.sleep(0.12)
        t.wait_for("Orders (6)")
        t.wait_for_count(re.compile(r"GLBX\s+BUY\s+LIMIT\s+1\.0.*FILLED"), 6)

        # The switch to the live account: its header, and no row of the paper account.
        t.keys("a")
        t.wait_for("LIVE01")
        t.keys("Down")
        t.keys("Enter")
        screen = t.wait_for("LIVE01  LIVE", "Positions (0)", "Orders (0)")
        self.assertNotIn("PAPER01  PAPER", screen)
        self.assertNotIn("GLBX ", screen.split("Orders (")[1])
        # A moment later still nothing of the paper account has come back.
        time.sleep(1.0)
        screen = t.screen()
        self.assertIn("Orders (0)", screen)
        self.assertIn("Positions (0)", screen)


class AnySymbol(SimulatorSession):
    def test_a_symbol_no_row_holds_is_bought_by_the_hotkey(self):
        """/ then a symbol no position or order holds, then the buy hotkey, buys that symbol."""
        t = self.tmux
        t.keys("c")
        t.wait_for(" CONNECTED", "Positions (2)")
        t.keys("/")
        t.wait_for(" Symbol ")
        t.keys("s", "o", "y", "l", "Enter")
        t.wait_for("SOYL is the active symbol", "  SOYL  Bid ")
        t.keys("!")
        t.wait_for(re.compile(r"Buy SOYL ×1 @ [\d.]+ →\s"))
        self.assertEqual(self.order_symbols(), ["SOYL"])
        # An unknown symbol changes nothing.
        t.keys("/", "N", "O", "P", "E", "Enter")
        t.wait_for("Unknown symbol NOPE")
        self.assertIn("  SOYL  Bid ", t.screen())
        self.quit_and_wait()


class DashboardAgainstSimulator(SimulatorSession):
    def test_order_keys_act_only_on_what_the_trader_sees(self):
        t = self.tmux
        t.wait_for("DISCONNECTED")
        t.keys("c")
        t.wait_for(" CONNECTED")
        t.wait_for("Positions (2)")

        # One GLBX and one ACME order: the orders table holds two symbols, newest first.
        t.keys("j")
        t.wait_for("  GLBX  Bid ")
        t.keys("!")
        t.wait_for("Buy GLBX ×1 @ ")
        t.wait_for("Orders (1)")
        t.keys("k")
        t.wait_for("  ACME  Bid ")
        t.keys("!")
        t.wait_for("Buy ACME ×1 @ ")
        t.wait_for("Orders (2)")

        # The GLBX order row stays highlighted while new orders push it down: the buy hotkey
        # pressed twice on it trades GLBX twice.
        # (Orders placed within the same second may sort either way: move until GLBX is the
        # highlighted row.)
        t.keys("Tab")
        t.wait_for("Orders (2) — Tab:switch")
        for _ in range(2):
            if "  GLBX  Bid " in t.screen():
                break
            t.keys("j")
            time.sleep(0.5)
        t.wait_for("  GLBX  Bid ")
        for count in (3, 4):
            t.keys("!")
            t.wait_for(f"Orders ({count})")
            t.wait_for("Buy GLBX ×1 @ ")
        self.assertEqual(self.order_symbols(), ["GLBX", "ACME", "GLBX", "GLBX"])

        # Ctrl+X is not x: nothing is cancelled or closed.
        t.keys("Tab")
        t.wait_for("Positions (2) — Tab:switch")
        t.keys("k")
        t.keys("C-x")
        time.sleep(1.0)
        self.assertNotIn("Closing", t.screen())
        self.assertEqual(self.sim_requests("/api/positions/close"), [])
        self.assertEqual(self.sim_requests("/api/orders/cancel"), [])

        # A pasted "!!!" arrives in one read: nothing is sent.
        t.run("send-keys", "-t", "e2e", "-l", "!!!")
        t.wait_for("Ignored 3 keys")
        self.assertEqual(len(self.order_symbols()), 4)

        # After the stream is lost a quote-priced hotkey sends nothing and says why, and the
        # program connects again by itself; the orders sent before are not sent again.
        self.control_post("/close-push")
        t.wait_for("RECONNECTING (attempt 1")
        t.keys("!")
        t.wait_for(re.compile(r"Stream lost — no live price|Reconnecting to the broker — nothing sent"))
        t.wait_for("Reconnected to dxtrade", " CONNECTED")
        time.sleep(0.5)
        self.assertEqual(len(self.order_symbols()), 4)

        t.keys("q")

    def test_connect_navigate_trade_lose_stream_disconnect_quit(self):
        t = self.tmux
        t.wait_for("DISCONNECTED", "press c to connect", "c:connect  Esc:config  q:quit")
        # Start-up moved the credentials out of the file.
        with open(self.config) as f:
            self.assertNotIn("demo-pass", f.read())

        t.keys("c")
        t.wait_for(" CONNECTED", "PAPER01  PAPER  (2 accounts — a:switch)")
        t.wait_for("Positions (2)")
        t.wait_for("Equity 1", "ACME", "GLBX")

        # Navigate: the selected position's symbol becomes active and gets quotes.
        t.keys("j")
        screen = t.wait_for("  GLBX  Bid ")
        t.keys("k")
        t.wait_for("  ACME  Bid ")
        # A hotkey buys one at the ask; the order shows up from the push channel.
        t.keys("!")
        t.wait_for("Buy ACME ×1 @ ")
        t.wait_for("Orders (1)")
        t.keys("Tab")
        t.wait_for("Orders (1) — Tab:switch", "Positions (2) ", re.compile(r"ACME\s+BUY\s+LIMIT\s+1\.0"))

        # Disconnect and connect again.
        t.keys("d")
        t.wait_for("DISCONNECTED", "Disconnected", "Orders (0)")
        t.keys("c")
        t.wait_for(" CONNECTED")
        t.wait_for("Positions (")

        # The platform drops the push channel: the screen says the data is no longer live and
        # that it reconnects, then it is back.
        self.control_post("/close-push")
        screen = t.wait_for("RECONNECTING (attempt 1", "Broker stream ended — data is no longer live")
        self.assertNotIn(" CONNECTED", screen)
        t.wait_for("Reconnected to dxtrade", " CONNECTED")

        # Quit gives the terminal back.
        quit_cleanly(self)
        # Leaving the alternate screen brings back the (empty) screen from before the start.
        self.assertNotIn("Positions (", t.screen())
        with open(os.path.join(self.tmp.name, "debug.log")) as f:
            log = f.read()
        self.assertIn("connected to dxtrade", log)
        self.assertIn("active symbol → GLBX", log)
        self.assertIn("disconnecting", log)
        self.assertNotIn("demo-pass", log)

        # Every order the platform accepted is in the journal, as the platform reported it.
        placed = self.placed_orders()
        self.assertEqual(len(placed), 1)
        rows = self.journal()
        for order_id, chain_id in placed:
            mine = [r for r in rows if r[1] == order_id]
            self.assertTrue(mine, f"order {order_id} is not in the journal: {rows}")
            for account, _, chain, instrument, side, order_type, quantity, _ in mine:
                self.assertEqual((account, chain, instrument, side, order_type, quantity),
                                 ("DX-PAPER-01", chain_id, "ACME", "BUY", "LIMIT", 1.0))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--dxsim", required=True)
    parser.add_argument("--scenario", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
