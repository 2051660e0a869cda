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
              "[ibkr] P&L stream thread exited")


class Tmux(tui_e2e_test.Tmux):
    def typed(self, text):
        self.run("send-keys", "-t", "e2e", "-l", text)


class DashboardAgainstTwsim(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = os.path.join(self.tmp.name, "home")
        os.makedirs(self.home)
        self.sim_log = os.path.join(self.tmp.name, "twsim.jsonl")
        self.sim = subprocess.Popen(
            [ARGS.twsim, "--port", "0", "--lifetime-s", "180", "--tick-ms", "200", "--log", self.sim_log],
            stdout=subprocess.PIPE, text=True)
        self.port = tui_e2e_test.wait_line(self.sim, "port")
        self.debug_log = os.path.join(self.tmp.name, "debug.log")
        self.config = os.path.join(self.tmp.name, "config.toml")
        with open(self.config, "w") as f:
            f.write(f'[broker]\nbroker_type = "ibkr"\nbase_url = ""\ngateway_address = "127.0.0.1:{self.port}"\n'
                    f'[tui]\nrefresh_ms = 50\ndebug_log = "{self.debug_log}"\n')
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

    def placed_orders(self):
        """(order id, action, type, limit) of every placeOrder the simulator read, in order."""
        out = []
        with open(self.sim_log) as f:
            for line in f:
                entry = json.loads(line)
                fields = entry.get("fields", [])
                if entry.get("kind") == "in" and fields and fields[0] == "3":
                    out.append((fields[1], fields[16], fields[18], fields[19]))
        return out

    def select(self, symbol, key):
        """Moves with `key` until the highlighted row's symbol is the active one."""
        t = self.tmux
        for _ in range(4):
            if f"  {symbol}  no quote" in t.screen():
                return
            t.keys(key)
            time.sleep(0.3)
        t.wait_for(f"  {symbol}  no quote")

    def order_form(self, key, quantity, price):
        """Opens the form on the selected row's symbol and sends one limit order."""
        t = self.tmux
        t.keys(key)
        t.wait_for("Qty")
        t.typed(quantity)
        t.keys("Tab")
        t.typed(price)
        t.keys("Enter")
        screen = t.wait_for(re.compile(r"Sent: Order \d+ submitted"))
        t.keys("Escape")
        return re.search(r"Sent: Order (\d+) submitted", screen).group(1)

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

        t.keys("q")
        deadline = time.time() + 10
        while time.time() < deadline and t.display("#{pane_dead}") != "1":
            time.sleep(0.1)
        self.assertEqual(t.display("#{pane_dead}"), "1")
        with open(self.exit_file) as f:
            self.assertEqual(f.read().strip(), "0")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--twsim", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
