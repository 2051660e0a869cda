#!/usr/bin/env python3
"""The README's demo command, run as a new user runs it: `bash scripts/demo` in a terminal (a
private tmux server). It must show the dashboard, connect on c, and show a quote that moves
(on the IBKR back end the paper account shows too).
    demo_test.py --source DIR [--build-dir DIR]   the demo of that tree (ctest: its own build)
    demo_test.py --fresh-clone REPO                clone REPO first and build from nothing
    --brokers dxtrade,ibkr                         each demo in turn, in the same tree
                                                   (`scripts/demo`, then `scripts/demo --ibkr`)
Prints the seconds from the command to the dashboard, for the record; the bound it checks is
only a guard against a hang, generous for a cold build on a loaded machine.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time


class Tmux:
    def __init__(self, socket):
        self.socket = socket

    def run(self, *args, check=True):
        return subprocess.run(["tmux", "-L", self.socket, "-f", "/dev/null", *args], check=check,
                              capture_output=True, text=True, timeout=10)

    def screen(self):
        return self.run("capture-pane", "-p", "-t", "demo").stdout

    def keys(self, *keys):
        self.run("send-keys", "-t", "demo", *keys)

    def wait_for(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        screen = ""
        while time.monotonic() < deadline:
            screen = self.screen()
            if re.search(pattern, screen, re.MULTILINE):
                return screen
            time.sleep(0.1)
        raise AssertionError(f"{pattern!r} never appeared within {timeout} s; screen:\n{screen}")


def quote_line(screen):
    for line in screen.splitlines():
        if re.search(r"\bBid\b", line) and re.search(r"\bAsk\b", line):
            return line
    return None


DEMO_FLAGS = {"dxtrade": [], "ibkr": ["--ibkr"]}


def run_demo(source, env, broker, out, dashboard_timeout):
    """Runs one demo to its end in a tmux server of its own (a server whose last session ended
    is still going away when the next one would start); returns the seconds to the dashboard
    and the quote lines seen."""
    tmux = Tmux(f"ambrel-demo-{os.getpid()}-{broker}")
    flags = DEMO_FLAGS[broker]
    command = " ".join(["env", "-i", *(f"{k}={v}" for k, v in env.items()),
                        "bash", os.path.join(source, "scripts", "demo"), *flags])
    started = time.monotonic()
    tmux.run("new-session", "-d", "-s", "demo", "-x", "120", "-y", "40",
             f"{command} 2>{out}; echo demo-ended-$?; sleep 600")
    try:
        tmux.wait_for(r"DISCONNECTED|demo-ended-", dashboard_timeout)
        screen = tmux.screen()
        if "demo-ended-" in screen:
            with open(out, errors="replace") as f:
                raise AssertionError(f"the demo ended before the dashboard showed:\n{screen}\n{f.read()[-4000:]}")
        to_dashboard = time.monotonic() - started

        tmux.keys("c")
        tmux.wait_for(r" CONNECTED", 30)
        tmux.wait_for(r"Positions \(\d+\)", 30)
        tmux.keys("j")
        if broker == "ibkr":
            tmux.wait_for(r"DU1234567  PAPER", 30)
        first = quote_line(tmux.wait_for(r"\bBid\b.*\bAsk\b", 30))
        deadline = time.monotonic() + 30
        moved = None
        while time.monotonic() < deadline:
            line = quote_line(tmux.screen())
            if line is not None and line != first:
                moved = line
                break
            time.sleep(0.2)
        if moved is None:
            raise AssertionError(f"the quote did not move in 30 s:\n{first}")
        tmux.keys("q")
        tmux.wait_for(r"demo-ended-0", 30)
        return to_dashboard, [first, moved]
    finally:
        tmux.run("kill-server", check=False)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--source")
    p.add_argument("--build-dir")
    p.add_argument("--fresh-clone")
    p.add_argument("--brokers", default="dxtrade")
    p.add_argument("--dashboard-timeout", type=float, default=900)
    args = p.parse_args()
    if bool(args.source) == bool(args.fresh_clone):
        p.error("give --source or --fresh-clone")
    brokers = args.brokers.split(",")
    if any(b not in DEMO_FLAGS for b in brokers):
        p.error(f"--brokers takes a comma-separated list of: {', '.join(DEMO_FLAGS)}")

    tmp = tempfile.mkdtemp(prefix="ambrel-demo-")
    try:
        if args.fresh_clone:
            source = os.path.join(tmp, "clone")
            subprocess.run(["git", "clone", "-q", args.fresh_clone, source], check=True, timeout=120)
        else:
            source = args.source
        env = {"HOME": os.path.join(tmp, "home"), "LANG": "C.UTF-8", "TERM": "xterm-256color",
               "PATH": "/usr/local/bin:/usr/bin:/bin"}
        os.makedirs(env["HOME"])
        for name in ("CCACHE_DISABLE", "CCACHE_DIR"):
            if name in os.environ:
                env[name] = os.environ[name]
        if args.build_dir:
            env["AMBREL_BUILD_DIR"] = os.path.abspath(args.build_dir)
        for broker in brokers:
            to_dashboard, lines = run_demo(source, env, broker, os.path.join(tmp, f"demo-{broker}.out"),
                                           args.dashboard_timeout)
            print(f"{broker}: dashboard after {to_dashboard:.1f} s; quote line:")
            for line in lines:
                print(f"  {line.strip()}")
        return 0
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
