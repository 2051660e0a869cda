#!/usr/bin/env python3
"""The real ambrel-tui binary in a real terminal (a private tmux server) against twsim.

Connect, the paper account and its metrics and positions, a limit order from the order entry
form that the simulator fills, x cancelling a working order, and d ending the connector's three
reader threads (their exit lines reach the debug log while the screen is up).
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest

# The tmux driver and the simulator's port line, shared with the DXtrade end-to-end test.
import tui_e2e_test

ARGS = None
EXIT_LINES = ("[ibkr] position polling thread exited", "[ibkr] order stream thread exited",
              "[ibkr] P&L stream thread exited", "[ibkr] position P&L thread exited")


class Tmux(tui_e2e_test.Tmux):
    def typed(self, text):
        self.run("send-keys", "-t", "e2e", "-l", text)


class TwsimSession(unittest.TestCase):
    """The binary in tmux against a fresh twsim; SIM_ARGS adds the simulator's options and
    CONFIG_EXTRA sections to the configuration."""
    SIM_ARGS = []
    CONFIG_EXTRA = ""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = os.path.join(self.tmp.name, "home")
        os.makedirs(self.home)
        self.sim_log = os.path.join(self.tmp.name, "twsim.jsonl")
        self.sim = subprocess.Popen(
            [ARGS.twsim, "--port", "0", "--lifetime-s", "180", "--tick-ms", "200", "--log", self.sim_log,
             *self.SIM_ARGS],
            stdout=subprocess.PIPE, text=True)
        self.port = tui_e2e_test.wait_line(self.sim, "port")
        self.debug_log = os.path.join(self.tmp.name, "debug.log")
        self.config = os.path.join(self.tmp.name, "config.toml")
        with open(self.config, "w") as f:
            f.write(f'[broker]\nbroker_type = "ibkr"\nbase_url = ""\ngateway_address = "127.0.0.1:{self.port}"\n'
                    f'[tui]\nrefresh_ms = 50\ndebug_log = "{self.debug_log}"\n{self.CONFIG_EXTRA}')
        self.tmux = Tmux(f"ambrel-ibkr-e2e-{os.getpid()}")
        env = f"env -i HOME={self.home} LANG=C.UTF-8 TERM=xterm-256color PATH=/usr/bin:/bin"
        self.exit_file = os.path.join(self.tmp.name, "exit-status")
        self.tmux.run("new-session", "-d", "-s", "e2e", "-x", "120", "-y", "40",
                      f"{env} {ARGS.binary} -c {self.config}; echo $? > {self.exit_file}")
        self.tmux.run("set-option", "-t", "e2e", "remain-on-exit", "on")

    def tearDown(self):
        self.tmux.run("kill-server", check=False)
        self.sim.terminate()
        self.sim.wait(timeout=10)
        self.sim.stdout.close()
        self.tmp.cleanup()

    def log_text(self):
        try:
            with open(self.debug_log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def sim_requests(self, message_id):
        """The fields of every request with this message id the simulator read, in order."""
        out = []
        with open(self.sim_log) as f:
            for line in f:
                entry = json.loads(line)
                fields = entry.get("fields", [])
                if entry.get("kind") == "in" and fields and fields[0] == message_id:
                    out.append(fields)
        return out

    def placed_orders(self):
        """(order id, action, type, limit) of every placeOrder the simulator read, in order."""
        return [(f[1], f[16], f[18], f[19]) for f in self.sim_requests("3")]

    def placed_accounts(self):
        """The account of every placeOrder the simulator read, in order."""
        return [f[23] for f in self.sim_requests("3")]

    def connect(self):
        t = self.tmux
        t.wait_for("DISCONNECTED")
        t.keys("c")
        t.wait_for(" CONNECTED", "Positions (")

    def to_orders_table(self):
        t = self.tmux
        if "Orders (" in t.screen() and re.search(r"Orders \(\d+\) — Tab:switch", t.screen()):
            return
        t.keys("Tab")
        t.wait_for(re.compile(r"Orders \(\d+\) — Tab:switch"))

    def quit(self):
        tui_e2e_test.quit_cleanly(self)

    def select(self, symbol, key):
        """Moves with `key` until the highlighted row's symbol is the active one."""
        t = self.tmux
        # The quote line starts with the active symbol, its quote (or "no quote") after it.
        active = re.compile(rf"^  {symbol}  ", re.M)
        for _ in range(4):
            if active.search(t.screen()):
                return
            t.keys(key)
            time.sleep(0.3)
        t.wait_for(active)

    def connect_with_a_working_order(self):
        """Connects and buys 2 ACME far below the market, so the order works; its id."""
        t = self.tmux
        self.connect()
        t.wait_for("Positions (2)")
        self.select("ACME", "j")
        working = self.order_form("b", "2", "100")
        t.wait_for("Orders (1)", re.compile(r"ACME\s+BUY\s+LIMIT\s+2\.0.*WORKING"))
        return working

    def order_form(self, key, quantity, price):
        """Opens the form on the selected row's symbol and sends one limit order; the order id.
        Each step waits for what it acts on: the form open, the answer to this order (the
        footer may still show the last one's), the form closed."""
        t = self.tmux
        before = re.findall(r"Sent: Order (\d+) submitted", t.screen())
        t.keys(key)
        t.wait_for(" Order Entry ", "Qty ")
        t.typed(quantity)
        t.keys("Tab")
        # The form fills the price from the quote: the test's own price replaces it.
        t.keys(*(["BSpace"] * 12))
        t.typed(price)
        t.keys("Enter")
        deadline = time.time() + 20
        sent = None
        while sent is None and time.time() < deadline:
            found = re.findall(r"Sent: Order (\d+) submitted", t.screen())
            sent = next((i for i in found if i not in before), None)
            time.sleep(0.05)
        self.assertIsNotNone(sent, t.screen())
        t.keys("Escape")
        t.wait_gone(" Order Entry ")
        return sent


class DashboardAgainstTwsim(TwsimSession):
    def test_connect_trade_cancel_disconnect(self):
        t = self.tmux
        t.wait_for("DISCONNECTED", " IBKR ")

        t.keys("c")
        # While connected the badge is the session's broker name.
        t.wait_for(" CONNECTED", " ibkr ", "DU1234567  PAPER  (2 accounts — a:switch)")
        t.wait_for("Positions (2)")
        t.wait_for("Equity 1", "ACME", "GLBX", "Orders (0)")

        # GLBX (second row) at a price far above the ask: marketable, the simulator fills it.
        self.select("GLBX", "j")
        filled = self.order_form("b", "3", "60")
        t.wait_for("Orders (1)")
        t.wait_for(re.compile(r"GLBX\s+BUY\s+LIMIT\s+3\.0.*FILLED"))

        # ACME far below the market: it works until cancelled.
        self.select("ACME", "k")
        working = self.order_form("b", "2", "100")
        self.assertNotEqual(filled, working)
        t.wait_for("Orders (2)")
        t.wait_for(re.compile(r"ACME\s+BUY\s+LIMIT\s+2\.0.*WORKING"))
        self.assertEqual([o[:3] for o in self.placed_orders()],
                         [(filled, "BUY", "LMT"), (working, "BUY", "LMT")])

        # x on the working order's row cancels it.
        t.keys("Tab")
        t.wait_for("Orders (2) — Tab:switch")
        self.select("ACME", "j")
        t.keys("x")
        # Cancelled only once TWS said so.
        t.wait_for(f"Order {working} cancelled")
        t.wait_for(re.compile(r"ACME\s+BUY\s+LIMIT\s+2\.0.*CANCELLED"))

        # d ends the three reader threads, each saying so once.
        t.keys("d")
        t.wait_for("DISCONNECTED")
        deadline = time.time() + 10
        while time.time() < deadline and not all(line in self.log_text() for line in EXIT_LINES):
            time.sleep(0.1)
        log = self.log_text()
        for line in EXIT_LINES:
            self.assertEqual(log.count(line), 1, f"{line!r} in:\n{log}")
        self.assertEqual(log.count("[ibkr] disconnect: setting shutdown flag"), 1)
        self.quit()


class AccountsReconnectsAndExits(TwsimSession):
    CONFIG_EXTRA = "[account]\nallow_live = true\n"

    def test_reconnect_cancel_close_and_switch(self):
        t = self.tmux
        self.connect()
        t.wait_for("Positions (2)", "DU1234567  PAPER")

        # An order placed before a reconnect stays cancellable after it.
        self.select("ACME", "j")
        working = self.order_form("b", "2", "100")
        t.wait_for(re.compile(r"ACME\s+BUY\s+LIMIT\s+2\.0.*WORKING"))
        t.keys("d")
        t.wait_for("DISCONNECTED")
        t.keys("c")
        t.wait_for(" CONNECTED", "Orders (1)")
        self.to_orders_table()
        self.select("ACME", "j")
        t.keys("x")
        t.wait_for(f"Order {working} cancelled")
        t.wait_for(re.compile(r"ACME\s+BUY\s+LIMIT\s+2\.0.*CANCELLED"))
        # The same client id both times: TWS let it cancel its own order.
        self.assertEqual(len({f[2] for f in self.sim_requests("71")}), 1, self.sim_requests("71"))

        # The half close: IBKR closes at market, so half of the short at market.
        t.keys("Tab")
        t.wait_for(re.compile(r"Positions \(2\) — Tab:switch"))
        self.select("GLBX", "j")
        t.keys("C")
        t.wait_for(re.compile(r"Close ½ GLBX ×25 at market → Order \d+ submitted"))
        half = self.sim_requests("3")[-1]
        self.assertEqual((half[16], half[17], half[18]), ("BUY", "25", "MKT"), half)

        # x on a position closes it: a market order for all of it, the other way.
        self.select("ACME", "k")
        t.keys("x")
        t.wait_for("Closing ACME")
        t.wait_for("Positions (1)")
        close = self.placed_orders()[-1]
        self.assertEqual((close[1], close[2]), ("SELL", "MKT"), self.placed_orders())

        # A switch moves the header, the positions, the metrics and the orders together, and
        # the next order carries the new account.
        paper_metrics = re.search(r"Equity \S+", t.screen()).group(0)
        t.keys("a")
        t.wait_for("U7654321")
        t.keys("Down")
        t.keys("Enter")
        screen = t.wait_for("U7654321  LIVE", "Positions (1)", "SOYL", "Orders (0)")
        self.assertNotIn("DU1234567  PAPER", screen)
        self.assertNotIn("GLBX", screen)
        t.wait_for(re.compile(r"Equity \d"))
        self.assertNotEqual(re.search(r"Equity \S+", t.screen()).group(0), paper_metrics)
        self.select("SOYL", "j")
        self.order_form("b", "1", "1")
        t.wait_for(re.compile(r"SOYL\s+BUY\s+LIMIT\s+1\.0.*WORKING"))
        self.assertEqual(self.placed_accounts()[-1], "U7654321", self.placed_accounts())
        self.quit()


class PositionPnlFromTwsim(TwsimSession):
    def test_every_position_is_priced_by_tws_and_moves(self):
        t = self.tmux
        self.connect()
        self.select("ACME", "j")
        # GLBX is not the active symbol: its row is priced by TWS's P&L of the position.
        row = re.compile(r"│GLBX +-50\.0 +([\d.]+) +(-[\d.]+) +([+-][\d.]+) ")
        first = row.search(t.wait_for(row, re.compile(r"│ACME +100\.0 +[\d.]+ +[\d.]+ +[+-][\d.]+ ")))
        last, value, pnl = float(first.group(1)), float(first.group(2)), float(first.group(3))
        self.assertAlmostEqual(value, -50 * last, delta=0.51)
        self.assertAlmostEqual(pnl, value + 50 * 48.10, delta=0.02)
        t.wait_moved(row, 3, first, "GLBX's P&L")
        # One P&L line per position, in the account on screen.
        lines = self.sim_requests("94")
        self.assertEqual(sorted(f[4] for f in lines), ["265598", "272093"], lines)
        self.assertEqual({f[2] for f in lines}, {"DU1234567"})
        self.quit()


class QuotesFromTwsim(TwsimSession):
    """A still market, so that the quote on screen is the one the hotkey prices from."""
    SIM_ARGS = ["--tick-ms", "0"]

    def test_the_buy_hotkey_buys_one_at_the_ask_shown_on_the_account_shown(self):
        t = self.tmux
        self.connect()
        self.select("ACME", "j")
        quote = re.compile(r"^  ACME  Bid [\d.]+ ×\d+  Ask ([\d.]+) ×\d+", re.M)
        ask = quote.search(t.wait_for(quote, "DU1234567  PAPER")).group(1)
        t.keys("!")  # the default Shift+!: buy 1 at the ask
        t.wait_for(re.compile(r"Buy ACME ×1 @ " + re.escape(ask) + r" → Order \d+ submitted"))
        orders = self.placed_orders()
        self.assertEqual(len(orders), 1, orders)
        self.assertEqual(orders[0][1:3], ("BUY", "LMT"))
        self.assertEqual(float(orders[0][3]), float(ask))
        self.assertEqual(self.placed_accounts(), ["DU1234567"])
        self.quit()


class DelayedQuotesFromTwsim(TwsimSession):
    """An account without a live subscription that asks for delayed data."""
    SIM_ARGS = ["--market-data", "delayed"]
    CONFIG_EXTRA = "[ibkr]\nmarket_data = 3\n"

    def test_delayed_quotes_are_marked_and_price_nothing(self):
        t = self.tmux
        self.connect()
        self.select("ACME", "j")
        t.wait_for(re.compile(r"^  ACME  Bid [\d.]+.*DELAYED", re.M))
        t.keys("!")
        t.wait_for("ACME: quote is delayed — no hotkey order")
        time.sleep(0.5)
        self.assertEqual(self.placed_orders(), [])
        self.quit()


class TheDailyRestart(TwsimSession):
    """TWS closes every client's connection (its daily restart) and takes new ones at once."""
    SIM_ARGS = ["--drop-clients-at", "4000"]

    def test_the_terminal_reconnects_by_itself(self):
        t = self.tmux
        self.connect()
        t.wait_for("Positions (2)")
        t.wait_for("RECONNECTING (attempt 1", timeout=20)
        t.wait_for("Reconnected to ibkr", " CONNECTED", "Positions (2)", timeout=20)
        self.assertIn("reconnected to ibkr", self.log_text())
        self.quit()


class TwsGoesAway(TwsimSession):
    """TWS dies and comes back on the same port: the terminal reconnects with no key pressed,
    keeps the session's orders, and sends nothing the trader did not send after it."""

    def test_a_restarted_tws(self):
        t = self.tmux
        working = self.connect_with_a_working_order()

        tui_e2e_test.kill_sim(self)
        t.wait_for(tui_e2e_test.RECONNECTING, "Broker stream ended — data is no longer live")
        t.keys("!")
        t.wait_for("Reconnecting to the broker — nothing sent")
        t.wait_for("Reconnect failed")  # one attempt found it still gone

        tui_e2e_test.restart_on_the_same_ports(self, "twsim-2.jsonl")
        back = time.time()
        t.wait_for(" CONNECTED", "Positions (2)", "Orders (1)", re.compile(r"^  ACME  Bid [\d.]+", re.M), timeout=40)
        print(f"\nTWS back to CONNECTED with live quotes: {time.time() - back:.2f} s", file=sys.stderr)

        tui_e2e_test.kill_sim(self)
        t.wait_for(tui_e2e_test.RECONNECTING)
        tui_e2e_test.restart_on_the_same_ports(self, "twsim-3.jsonl")
        back = time.time()
        t.keys("c")
        t.wait_for(" CONNECTED", "Positions (2)", re.compile(r"^  ACME  Bid [\d.]+", re.M), timeout=20)
        print(f"TWS back to CONNECTED with live quotes, c pressed: {time.time() - back:.2f} s", file=sys.stderr)
        time.sleep(0.5)
        self.sim_log = os.path.join(self.tmp.name, "twsim-2.jsonl")
        self.assertEqual(self.placed_orders(), [], "an order was sent after the reconnect")
        self.sim_log = os.path.join(self.tmp.name, "twsim-3.jsonl")
        self.assertEqual(self.placed_orders(), [], "an order was sent after the reconnect")
        self.quit()


class FlattenAgainstTwsim(TwsimSession):
    """F on TWS with a working order and two positions: one cancel, one market close per position,
    the cancel first; the account ends flat with nothing working."""
    SIM_ARGS = ["--tick-ms", "0"]

    def test_flatten_all_leaves_the_account_flat(self):
        t = self.tmux
        working = self.connect_with_a_working_order()

        t.keys("F")
        t.wait_for("Flatten 2 positions and cancel 1 order in DU1234567? y/n")
        time.sleep(0.3)
        self.assertEqual(len(self.sim_requests("3")), 1)
        t.keys("y")
        t.wait_for("Flatten done — ")
        t.wait_for(re.compile(r"ACME\s+BUY\s+LIMIT\s+2\.0.*CANCELLED"))
        cancels = self.sim_requests("4")
        self.assertEqual([f[1] for f in cancels], [working])
        closes = [o for o in self.placed_orders() if o[0] != working]
        self.assertEqual(sorted(o[2] for o in closes), ["MKT", "MKT"], closes)
        with open(self.sim_log) as f:
            entries = [json.loads(line) for line in f]
        asked = [e["fields"][0] for e in entries
                 if e.get("kind") == "in" and e.get("fields") and e["fields"][0] in ("3", "4")]
        self.assertEqual(asked, ["3", "4", "3", "3"], "the cancel goes out before the closes")
        t.wait_for(re.compile(r"Positions \(\d+\)"))
        deadline = time.time() + 10
        while time.time() < deadline and "Nothing to flatten" not in t.screen():
            t.keys("F")
            time.sleep(0.5)
            if "? y/n" in t.screen():
                t.keys("n")
        t.wait_for("Nothing to flatten in DU1234567")
        t.keys("L")
        t.wait_for("Short locates are not offered by ibkr — nothing sent")
        self.quit()

        # TWS reports no transaction time: the report takes the day from the journal's own.
        env = {"HOME": self.home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
        report = subprocess.run([ARGS.binary, "report"], env=env, capture_output=True, text=True, timeout=30)
        self.assertEqual(report.returncode, 0, report.stderr)
        self.assertRegex(report.stdout, r"DU1234567 +ACME +SELL +100 ")
        self.assertRegex(report.stdout, r"DU1234567 +GLBX +BUY +50 ")


class QuickOrders(TwsimSession):
    def test_six_quick_orders_are_six_filled_rows(self):
        t = self.tmux
        self.connect()
        self.select("GLBX", "j")
        # Marketable limits, one after the other: their fills come in bursts of order messages.
        ids = [self.order_form("b", "1", "60") for _ in range(6)]
        self.assertEqual(len(set(ids)), 6, ids)
        t.wait_for("Orders (6)")
        t.wait_for_count(re.compile(r"GLBX\s+BUY\s+LIMIT\s+1\.0.*FILLED"), 6)


class OrdersRefusedByNotice(TwsimSession):
    SIM_ARGS = ["--read-only"]

    def test_a_refused_order_shows_rejected_with_the_reason(self):
        t = self.tmux
        self.connect()
        self.select("ACME", "j")
        t.keys("b")
        t.wait_for(" Order Entry ", "Qty ")
        t.typed("3")
        t.keys("Tab")
        t.typed("100")
        t.keys("Enter")
        t.wait_for(re.compile(r"Sent: Order \d+ submitted"))
        t.keys("Escape")
        screen = t.wait_for("rejected: Error validating request", re.compile(r"ACME\s+BUY\s+LIMIT\s+3\.0.*REJECTED"))
        self.assertRegex(screen, r"Order \d+ ACME rejected: Error validating request")
        self.assertIn("Read-Only mode", self.log_text())
        self.quit()


def peak_rss_kib(pid):
    """The peak resident set of a running process, from /proc."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class AFloodOfOrderMessages(TwsimSession):
    """A gateway repeating a working order without pause: the screen keeps up with the keys,
    memory stays bounded, the journal holds the order once, and q quits at once."""
    SIM_ARGS = ["--flood", "orders"]

    def test_the_terminal_stays_usable_and_quits(self):
        t = self.tmux
        self.connect()
        self.select("ACME", "j")
        self.order_form("b", "3", "100")  # rests far below the market, so it is repeated
        self.to_orders_table()
        t.wait_for(re.compile(r"ACME\s+BUY\s+LIMIT\s+3\.0"))
        time.sleep(3)  # the flood runs; the socket, not memory, holds what waits
        pid = t.display("#{pane_pid}")
        binary = subprocess.run(["pgrep", "-P", pid], capture_output=True, text=True).stdout.split()
        target = binary[0] if binary else pid
        # Keys still act within the flood: the positions table comes back on Tab.
        t.keys("Tab")
        t.wait_for(re.compile(r"Positions \(\d+\) — Tab:switch"))
        peak = peak_rss_kib(target)
        if not ARGS.sanitized:
            self.assertLess(peak, 128 * 1024, f"peak RSS {peak} KiB")
        started = time.time()
        self.quit()
        print(f"\nflood of order messages: peak RSS {peak} KiB, q to exit {time.time() - started:.2f} s",
              file=sys.stderr)
        self.assertNotIn("not written", t.screen())
        path = os.path.join(self.home, ".local", "share", "ambrel", "orders.db")
        import sqlite3
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        rows = db.execute("SELECT COUNT(*) FROM orders WHERE instrument = 'ACME'").fetchone()[0]
        db.close()
        # Each version of the order once: placed, then working; never once per message.
        self.assertLessEqual(rows, 3)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--twsim", required=True)
    parser.add_argument("--sanitized", action="store_true",
                        help="the binary runs under sanitizers: its memory is not measured")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
