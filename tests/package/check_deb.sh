#!/usr/bin/env bash
# Checks a built ambrel-tui .deb: what it holds, what it depends on, and that it installs, runs
# (--help, man) and uninstalls without leftovers. The install goes into a throw-away dpkg root
# in a temporary directory, never into this machine's own.
#
#   bash tests/package/check_deb.sh dist/ambrel-tui_<version>_<arch>.deb
set -euo pipefail
export LANG=C.UTF-8 LC_ALL=C.UTF-8
deb=$(realpath "${1:?usage: check_deb.sh PACKAGE.deb}")

fail() { echo "package check: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Contents: the programs, the man page and the documentation, all under /usr.
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|; s|/$||' | grep -v '^$' | sort >"$work/contents"
for f in /usr/bin/ambrel-tui /usr/bin/ambrel-dxsim /usr/bin/ambrel-twsim \
  /usr/share/man/man1/ambrel-tui.1.gz \
  /usr/share/doc/ambrel-tui/README.md /usr/share/doc/ambrel-tui/config.example.toml; do
  grep -qx "$f" "$work/contents" || fail "$f is missing; the package holds:$(printf '\n  %s' $(cat "$work/contents"))"
done
outside=$(grep -v -e '^/usr$' -e '^/usr/bin' -e '^/usr/share/man' -e '^/usr/share/doc/ambrel-tui' "$work/contents" |
  grep -vx -e /usr/share -e /usr/share/doc || true)
[ -z "$outside" ] || fail "files outside the expected places: $outside"

# Dependencies: every library the programs load is named, by the package that ships it.
dpkg-deb -x "$deb" "$work/x"
depends=$(dpkg-deb -f "$deb" Depends)
[ -n "$depends" ] || fail "the package has no Depends field"
echo "Depends: $depends"
depends_names=$(sed 's/([^)]*)//g; s/|/,/g' <<<"$depends" | tr ',' '\n' | awk 'NF {print $1}')
for bin in "$work"/x/usr/bin/*; do
  readelf -S "$bin" | grep -q -e '\.symtab' -e '\.debug_info' && fail "$(basename "$bin") is not stripped"
  for soname in $(objdump -p "$bin" | awk '$1 == "NEEDED" {print $2}'); do
    lib=$(ldconfig -p | awk -v s="$soname" '$1 == s && !found {print $NF; found = 1}')
    [ -n "$lib" ] || fail "cannot find $soname, needed by $(basename "$bin")"
    owner=$(dpkg -S "$(realpath "$lib")" 2>/dev/null || dpkg -S "$lib" 2>/dev/null) || fail "no package owns $lib"
    pkg=${owner%%:*}
    pkg=${pkg%%,*}
    grep -qxF "$pkg" <<<"$depends_names" || fail "$soname ($pkg) is not in Depends"
  done
done
if grep -q -- '-dev$' <<<"$depends_names"; then fail "a development package is a dependency: $depends"; fi

# Install, run, remove in a throw-away root. The package has no maintainer scripts, so dpkg
# runs nothing inside the root; --force-depends because the empty root has no libraries (the
# programs run with this machine's). --path-include keeps the documentation even where
# dpkg's configuration excludes it (as slim container images do).
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
dpkg_root=(dpkg --root="$root" --force-depends --force-not-root --force-script-chrootless
  --path-include='/usr/share/man/*' --path-include='/usr/share/doc/*')
dpkg-deb -e "$deb" "$work/control"
for s in preinst postinst prerm postrm triggers; do
  [ ! -e "$work/control/$s" ] || fail "unexpected maintainer script $s"
done
"${dpkg_root[@]}" --install "$deb" >"$work/dpkg.log" 2>&1 || fail "dpkg --install failed: $(cat "$work/dpkg.log")"
dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${Status}' ambrel-tui | grep -q 'install ok installed' ||
  fail "dpkg does not list the package as installed"

"$root/usr/bin/ambrel-tui" --help >"$work/help" || fail "ambrel-tui --help failed"
grep -q 'Ambrel Trader TUI' "$work/help" || fail "ambrel-tui --help: $(cat "$work/help")"
"$root/usr/bin/ambrel-tui" --version | grep -q '0\.5\.43' || fail "ambrel-tui --version"
for sim in ambrel-dxsim ambrel-twsim; do
  "$root/usr/bin/$sim" --help >/dev/null || fail "$sim --help failed"
done
MANPATH="$root/usr/share/man" MANPAGER=cat MANWIDTH=100 man ambrel-tui >"$work/man" 2>"$work/man.err" ||
  fail "man ambrel-tui failed: $(cat "$work/man.err")"
grep -q 'keyboard-driven full-screen trading terminal' "$work/man" || fail "man ambrel-tui shows: $(head "$work/man")"
if grep -q 'warning' "$work/man.err"; then fail "the man page has errors: $(cat "$work/man.err")"; fi

"${dpkg_root[@]}" --purge ambrel-tui >"$work/dpkg.log" 2>&1 || fail "dpkg --purge failed: $(cat "$work/dpkg.log")"
left=$(cd "$root" && find . -mindepth 1 -not -path './var' -not -path './var/lib' -not -path './var/lib/dpkg*')
[ -z "$left" ] || fail "left behind after dpkg --purge:$(printf '\n  %s' $left)"
echo "package check passed: $(basename "$deb")"
