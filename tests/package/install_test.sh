#!/usr/bin/env bash
# `cmake --install` of a build tree into a temporary prefix: the layout the README and the
# package promise, programs that run from there, a man page that man can show.
#
#   install_test.sh BUILD_DIR
set -euo pipefail
export LANG=C.UTF-8 LC_ALL=C.UTF-8
build=$(realpath "${1:?usage: install_test.sh BUILD_DIR}")
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
fail() { echo "install test: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" --strip >/dev/null
for f in bin/ambrel-tui share/man/man1/ambrel-tui.1.gz \
  share/doc/ambrel-tui/README.md share/doc/ambrel-tui/config.example.toml share/doc/ambrel-tui/dxsim.md; do
  [ -f "$prefix/$f" ] || fail "$f was not installed; installed: $(cd "$prefix" && find . -type f | sort)"
done
for sim in dxsim twsim; do
  if [ -x "$build/tools/$sim/$sim" ]; then
    [ -x "$prefix/bin/ambrel-$sim" ] || fail "bin/ambrel-$sim was not installed"
    "$prefix/bin/ambrel-$sim" --help >/dev/null || fail "ambrel-$sim --help failed"
    ! readelf -S "$prefix/bin/ambrel-$sim" | grep -q '\.debug_info' || fail "ambrel-$sim was not stripped"
  fi
done
[ ! -e "$prefix/bin/dxsim" ] && [ ! -e "$prefix/bin/twsim" ] || fail "a simulator kept its short name"
"$prefix/bin/ambrel-tui" --help | grep -q 'Ambrel Trader TUI' || fail "ambrel-tui --help"
MANPATH="$prefix/share/man" MANPAGER=cat man ambrel-tui 2>&1 | grep -q 'keyboard-driven full-screen trading terminal' ||
  fail "man ambrel-tui does not show the page"
# The example configuration that the documentation points to loads as it is.
out=$(HOME="$prefix" "$prefix/bin/ambrel-tui" -c "$prefix/share/doc/ambrel-tui/config.example.toml" \
  </dev/null 2>&1 >/dev/null || true)
[ "$out" = "TUI error: standard output is not a terminal" ] || fail "the example configuration does not load: $out"
echo "install test passed"
