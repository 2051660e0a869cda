"""The include-direction check: a planted wrong-way include fails it, naming file, line and
layers; the allowed directions pass; the repository itself passes."""

import pathlib
import subprocess
import sys
import tempfile
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "scripts" / "check_layers.py"

# Headers the planted includes point at; each small tree has all of them.
HEADERS = ["core/domain/error.hpp", "core/domain/types.hpp", "core/util/channel.hpp", "core/net/websocket.hpp",
           "core/config/config.hpp", "core/dxtrade/handle.hpp", "core/tws/client.hpp", "core/ibkr/connect.hpp",
           "core/connectors.hpp", "tui/ui/buffer.hpp", "tui/term/terminal.hpp", "tui/app/app.hpp",
           "tui/app/worker.hpp",
           "tui/journal/order_logger.hpp", "tools/sim/engine.hpp", "tools/dxsim/platform.hpp"]

# (file, line it holds, passes)
CASES = [
    ("tui/ui/table.cpp", '#include "core/dxtrade/handle.hpp"', False),
    ("tui/ui/table.cpp", '#include "core/domain/types.hpp"', False),
    ("core/domain/state.hpp", '#include "tui/app/app.hpp"', False),
    ("core/domain/state.hpp", '#include <tui/ui/buffer.hpp>', False),
    ("core/util/diag.cpp", '#include "core/domain/types.hpp"', False),
    ("core/net/websocket.cpp", '#include "core/dxtrade/handle.hpp"', False),
    ("core/tws/client.cpp", '#include "core/dxtrade/handle.hpp"', False),
    ("core/dxtrade/ws.cpp", '#include "core/tws/client.hpp"', False),
    ("tui/term/terminal.cpp", '#include "core/domain/types.hpp"', False),
    ("tui/journal/order_logger.cpp", '#include "tui/app/app.hpp"', False),
    ("core/ibkr/connect.cpp", '#include "core/dxtrade/handle.hpp"', False),
    ("tui/app/loop.cpp", '#include "core/dxtrade/handle.hpp"', False),
    ("tui/app/loop.cpp", '#include "core/ibkr/connect.hpp"', False),
    ("tools/dxsim/wire.cpp", '#include "core/domain/types.hpp"', False),
    ("core/dxtrade/types.cpp", '#include "tools/sim/engine.hpp"', False),
    ("tools/sim/engine.cpp", '#include "tools/dxsim/platform.hpp"', False),
    ("tui/ui/table.cpp", '  #  include "core/dxtrade/handle.hpp"', False),
    ("tui/ui/table.cpp", '#include "../app/app.hpp"', False),
    ("core/dxtrade/ws.cpp", '#include "core/net/websocket.hpp"', True),
    ("core/dxtrade/ws.cpp", '#include "core/config/config.hpp"', True),
    ("core/ibkr/connect.cpp", '#include "core/tws/client.hpp"', True),
    ("core/connectors.cpp", '#include "core/ibkr/connect.hpp"', True),
    ("core/util/random.hpp", '#include "core/domain/error.hpp"', True),
    ("tui/term/terminal.cpp", '#include "core/domain/error.hpp"', True),
    ("tui/term/terminal.cpp", '#include "tui/ui/buffer.hpp"', True),
    ("tui/app/loop.cpp", '#include "core/connectors.hpp"', True),
    ("tools/dxsim/wire.cpp", '#include "tools/sim/engine.hpp"', True),
    ("tui/ui/table.cpp", '#include "buffer.hpp"', True),
    ("tui/ui/table.cpp", '#include <fmt/format.h>', True),
    # The broker worker is the executor's alone.
    ("tui/app/executor.cpp", '#include "tui/app/worker.hpp"', True),
    ("tui/app/worker.cpp", '#include "tui/app/worker.hpp"', True),
]


def run(root):
    return subprocess.run([sys.executable, str(SCRIPT), "--root", str(root)], capture_output=True, text=True,
                          timeout=60)


class LayerCheck(unittest.TestCase):
    def tree(self):
        root = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        for h in HEADERS:
            (root / h).parent.mkdir(parents=True, exist_ok=True)
            (root / h).write_text("#pragma once\n")
        return root

    def test_planted_includes(self):
        for file, line, passes in CASES:
            with self.subTest(file=file, line=line):
                root = self.tree()
                (root / file).parent.mkdir(parents=True, exist_ok=True)
                (root / file).write_text(f"// planted\n{line}\n")
                result = run(root)
                self.assertEqual(result.returncode, 0 if passes else 1, result.stderr)
                if not passes:
                    self.assertIn(f"{file}:2: layer ", result.stderr)

    def test_message_names_both_layers(self):
        root = self.tree()
        (root / "tui/ui/table.cpp").write_text('#include "core/dxtrade/handle.hpp"\n')
        self.assertEqual(run(root).stderr.strip(),
                         "tui/ui/table.cpp:1: layer 'ui' must not include core/dxtrade/handle.hpp (layer 'dxtrade')")

    def test_only_the_executor_reaches_the_broker_worker(self):
        for file in ["tui/app/keys.cpp", "tui/app/loop.cpp", "tui/app/session.hpp", "tui/main.cpp"]:
            with self.subTest(file=file):
                root = self.tree()
                (root / file).parent.mkdir(parents=True, exist_ok=True)
                (root / file).write_text('// planted\n#include "tui/app/worker.hpp"\n')
                result = run(root)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(f"{file}:2: ", result.stderr)
                self.assertIn("tui/app/worker.hpp", result.stderr)

    def test_the_program_names_no_broker(self):
        root = self.tree()
        (root / "tui/app/popups.cpp").write_text('// planted\nif (e.broker == BrokerType::Ibkr) {}\n')
        result = run(root)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("tui/app/popups.cpp:2: names BrokerType::Ibkr", result.stderr)
        (root / "tui/app/popups.cpp").write_text('for (const ConnectorInfo& c : connectors()) {}\n')
        self.assertEqual(run(root).returncode, 0)

    def test_a_file_of_no_layer_fails(self):
        root = self.tree()
        (root / "core/newthing").mkdir()
        (root / "core/newthing/x.cpp").write_text("int x;\n")
        result = run(root)
        self.assertEqual(result.returncode, 1)
        self.assertIn("core/newthing/x.cpp: belongs to no layer", result.stderr)

    def test_the_repository_passes(self):
        result = run(SCRIPT.parent.parent)
        self.assertEqual(result.returncode, 0, result.stderr)


if __name__ == "__main__":
    unittest.main()
