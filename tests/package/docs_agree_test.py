#!/usr/bin/env python3
"""README, man page and --help tell the same story: the same dashboard keys as the README's keys
table, the same options as the program's --help, with the same help texts.

    docs_agree_test.py --source DIR --binary PATH/ambrel-tui
"""
import argparse
import re
import shlex
import subprocess
import sys
import unittest

ARGS = None

ROFF_ESCAPES = {r"\(ua": "↑", r"\(da": "↓", r"\(<-": "←", r"\(->": "→", r"\-": "-", r"\e": "\\"}


def roff_text(line):
    """The text of one roff line: font macros joined as roff joins them, escapes resolved."""
    for escape, text in ROFF_ESCAPES.items():
        line = line.replace(escape, text)
    line = re.sub(r"\\f[BIRP]", "", line)
    if line.startswith("."):
        macro, _, rest = line.partition(" ")
        words = shlex.split(rest, posix=True)
        if macro in (".BR", ".RB", ".BI", ".IB", ".IR", ".RI"):
            return "".join(words)
        return " ".join(words)
    return line


def man_section(source, name):
    lines, inside = [], False
    for line in source.splitlines():
        if line.startswith(".SH "):
            inside = line[4:].strip('"') == name
            continue
        if inside:
            lines.append(line)
    return lines


def tagged_paragraphs(lines):
    """(tag, body) of every .TP paragraph before the first subsection."""
    out = []
    for i, line in enumerate(lines):
        if line.startswith(".SS"):
            break
        if line == ".TP" and i + 1 < len(lines):
            body = []
            for follow in lines[i + 2:]:
                if follow.startswith((".TP", ".PP", ".SS", ".SH")):
                    break
                body.append(roff_text(follow))
            out.append((roff_text(lines[i + 1]), " ".join(body)))
    return out


def readme_keys(readme):
    section = readme.split("\n## Keys\n", 1)[1].split("\n## ", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("|")]
    return [row.split("|")[1].strip() for row in rows[2:]]


class DocsAgree(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(f"{ARGS.source}/docs/ambrel-tui.1", encoding="utf-8") as f:
            cls.man = f.read()
        with open(f"{ARGS.source}/README.md", encoding="utf-8") as f:
            cls.readme = f.read()
        cls.help = subprocess.run([ARGS.binary, "--help"], capture_output=True, text=True, timeout=10,
                                  check=True).stdout

    def test_man_page_lists_the_readme_keys_in_order(self):
        man_keys = [tag for tag, _ in tagged_paragraphs(man_section(self.man, "KEYS"))]
        self.assertEqual(man_keys, readme_keys(self.readme))

    def test_man_page_options_are_the_programs(self):
        help_options = {}
        for line in self.help.splitlines():
            m = re.match(r"\s+(-[-\w,]+)(?:\s+[A-Z_]+)?\s{2,}(.*)", line)
            if m:
                names = frozenset(n for n in m.group(1).split(",") if n.startswith("--"))
                help_options[names] = m.group(2).strip()
        man_options = {}
        for tag, body in tagged_paragraphs(man_section(self.man, "OPTIONS")):
            names = frozenset(re.findall(r"--[\w-]+", tag))
            man_options[names] = body
        self.assertEqual(set(man_options), set(help_options), self.help)
        for names, text in help_options.items():
            self.assertIn(text.rstrip("."), man_options[names], f"{sorted(names)}: the man page says otherwise")

    def test_readme_synopsis_names_the_same_options(self):
        synopsis = re.search(r"^\s+ambrel-tui (\[.*)$", self.readme, re.MULTILINE).group(1)
        readme_opts = set(re.findall(r"\[(-[-\w]+)", synopsis))
        man_synopsis = "".join(roff_text(line) for line in man_section(self.man, "SYNOPSIS")
                               if not line.startswith(".br"))
        for option in readme_opts:
            self.assertIn(option, man_synopsis)
            self.assertIn(option, self.help)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--binary", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest])
