#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer it must not know.

The CMake targets already keep one layer from linking another's code, but a header-only include
(a record, an inline helper, a template) needs no link; this check closes that gap. Every C++
file under core/, tui/ and tools/ belongs to exactly one layer (the first matching entry of
LAYERS); a file that matches none is an error too, so a new folder gets its place in the table.

    check_layers.py [--root DIR]

A few headers are private to some files of their layer (PRIVATE): the broker worker's, which only
the executor may reach.

Prints one line per offending include ("path:line: layer 'ui' must not include core/dxtrade/ws.hpp
(layer 'dxtrade')") and exits with 1; exits with 0 when every include points an allowed way.
"""

import argparse
import pathlib
import re
import sys

# (layer, path prefixes, layers it may include besides itself). Order matters: the first layer
# whose prefix matches a path owns it, so narrower prefixes come first.
LAYERS = [
    ("error", ["core/domain/error."], []),
    ("util", ["core/util/"], ["error"]),
    ("domain", ["core/domain/"], ["util", "error"]),
    ("config", ["core/config/"], ["domain", "util", "error"]),
    ("net", ["core/net/"], ["domain", "util", "error"]),
    ("dxtrade", ["core/dxtrade/"], ["net", "config", "domain", "util", "error"]),
    ("tws", ["core/tws/"], ["net", "config", "domain", "util", "error"]),
    ("ibkr", ["core/ibkr/"], ["tws", "net", "config", "domain", "util", "error"]),
    ("connectors", ["core/connectors."], ["dxtrade", "ibkr", "tws", "net", "config", "domain", "util", "error"]),
    ("ui", ["tui/ui/"], []),
    ("term", ["tui/term/"], ["ui", "error"]),
    ("debug_log", ["tui/debug_log"], ["ui"]),
    ("journal", ["tui/journal/"], ["domain", "util", "error", "ui"]),
    ("version", ["tui/version."], []),
    # The terminal reaches the brokers only through the connectors' table.
    ("app", ["tui/app/"],
     ["connectors", "config", "domain", "util", "error", "ui", "term", "debug_log", "journal", "version"]),
    ("main", ["tui/main."],
     ["app", "connectors", "config", "domain", "util", "error", "ui", "term", "debug_log", "journal", "version"]),
    # The simulators speak the platforms' protocols on their own: no code shared with the product.
    ("sim", ["tools/sim/"], []),
    ("dxsim", ["tools/dxsim/"], ["sim"]),
    ("twsim", ["tools/twsim/"], ["sim"]),
]

# Headers that only some files of their own layer may include. The broker worker runs the calls
# the executor hands it: a key handler or any other part of the program that reached it could
# send an order around the risk gate.
PRIVATE = {
    "tui/app/worker.hpp": ["tui/app/worker.cpp", "tui/app/executor.cpp"],
}

# The program reaches the brokers only through the connector table, which also describes each
# broker's settings: a file under tui/ that names a broker type would need changing for a new one.
BROKER_NAMES = re.compile(r"\bBrokerType::\w+")

CHECKED_FOLDERS = ["core", "tui", "tools"]
SUFFIXES = {".hpp", ".cpp", ".h", ".cc", ".inc", ".in"}
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([^">]+)[">]')


def layer_of(path):
    for name, prefixes, _ in LAYERS:
        if any(path.startswith(p) for p in prefixes):
            return name
    return None


def allowed(layer):
    return next(set(allow) | {name} for name, _, allow in LAYERS if name == layer)


def project_header(root, source, target):
    """The repository path an include names, or None for a system or library header."""
    if target.split("/", 1)[0] in CHECKED_FOLDERS and (root / target).exists():
        return target
    sibling = (root / source).parent / target
    if sibling.exists():
        return sibling.resolve().relative_to(root.resolve()).as_posix()
    if target.split("/", 1)[0] in CHECKED_FOLDERS:
        return target  # a missing project header still says which layer it reaches for
    return None


def check(root):
    problems = []
    for folder in CHECKED_FOLDERS:
        for file in sorted((root / folder).rglob("*")):
            if not file.is_file() or file.suffix not in SUFFIXES:
                continue
            path = file.relative_to(root).as_posix()
            layer = layer_of(path)
            if layer is None:
                problems.append(f"{path}: belongs to no layer; add its folder to LAYERS in scripts/check_layers.py")
                continue
            may = allowed(layer)
            for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
                if path.startswith("tui/") and (named := BROKER_NAMES.search(line)):
                    problems.append(f"{path}:{number}: names {named.group(0)}; the program knows brokers only "
                                    f"through core/connectors")
                match = INCLUDE.match(line)
                if not match:
                    continue
                header = project_header(root, path, match.group(1))
                if header is None:
                    continue
                target = layer_of(header)
                if target not in may:
                    problems.append(f"{path}:{number}: layer '{layer}' must not include {header} "
                                    f"(layer '{target or 'none'}')")
                elif header in PRIVATE and path not in PRIVATE[header] and path != header:
                    problems.append(f"{path}:{number}: only {', '.join(PRIVATE[header])} may include {header}")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--root", type=pathlib.Path, default=pathlib.Path(__file__).resolve().parent.parent)
    args = parser.parse_args()
    problems = check(args.root)
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
