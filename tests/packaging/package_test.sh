#!/bin/sh
# Builds the Debian package from a configured build folder and checks it:
# metadata and contents (dpkg-deb), lintian where installed, and the
# packaged program run from an extracted tree.
# usage: package_test.sh <build folder>
# Exit status 77 (skipped) where cpack or dpkg-deb is missing.
set -u
build=$(cd "$1" && pwd)
for tool in cpack dpkg-deb dpkg-shlibdeps; do
    if ! command -v $tool >/dev/null 2>&1; then
        echo "SKIP: $tool not found (packages cmake, dpkg-dev): the package is not built"
        exit 77
    fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
fail() { echo "FAIL: $*"; status=1; }

if ! (cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1); then
    cat "$work/cpack.log"
    echo "FAIL: cpack"
    exit 1
fi
deb=$(ls "$work"/out/kestrel_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { cat "$work/cpack.log"; echo "FAIL: no kestrel_*.deb"; exit 1; }
echo "package: $(basename "$deb")"

# --- metadata ---
info=$(dpkg-deb --info "$deb")
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = kestrel ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$("$build/kestrel" --version | cut -d' ' -f2)" ] || fail "Version '$(field Version)' is not the program's"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture '$(field Architecture)'"
depends=$(field Depends)
echo "Depends: $depends"
for dep in wireguard-tools iproute2 libc6 libcurl4 libyaml-0-2 libmnl0; do
    printf '%s\n' "$depends" | tr ',' '\n' | grep -q "^ *$dep\( \|$\)" || fail "Depends lacks $dep"
done
# No build or test dependency.
for dep in -dev gtest gmock benchmark httplib cmake g++ clang wireguard-go hyperfine; do
    printf '%s\n' "$depends" | grep -q -- "$dep" && fail "Depends names $dep"
done
[ "$(field Recommends)" = wireguard-go ] || fail "Recommends is '$(field Recommends)'"
printf '%s\n' "$info" | grep -q '^ Section: net' || fail "Section is not net"
printf '%s\n' "$info" | grep -q '^ Maintainer: ' || fail "no Maintainer"

# --- contents: exactly what the install rules install, under /usr ---
dpkg-deb --contents "$deb" >"$work/contents"
awk '{print $6}' "$work/contents" | grep -v '/$' | sed 's|^\./||' | sort >"$work/packaged"
DESTDIR="$work/staged" cmake --install "$build" --prefix /usr >/dev/null || fail "cmake --install"
(cd "$work/staged" && find . ! -type d | sed 's|^\./||' | sort) >"$work/installed"
if ! diff -u "$work/installed" "$work/packaged"; then fail "the package holds other files than the install rules"; fi
for path in usr/bin/kestrel usr/share/man/man1/kestrel.1.gz usr/share/bash-completion/completions/kestrel \
    usr/lib/systemd/system/kestrel@.service usr/lib/systemd/system/kestrel-reconnect.service \
    usr/share/doc/kestrel/README.md usr/share/doc/kestrel/LICENSE; do
    grep -qx "$path" "$work/packaged" || fail "the package lacks /$path"
done
# Owned by root, folders 0755, the program 0755, the rest 0644.
awk '$2 != "root/root" {print "FAIL: owner " $2 " of " $6}' "$work/contents" | grep . && status=1
awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" {print "FAIL: mode " $1 " of " $6}' "$work/contents" | grep . && status=1
awk '$1 ~ /^-/ && $6 != "./usr/bin/kestrel" && $1 != "-rw-r--r--" {print "FAIL: mode " $1 " of " $6}' \
    "$work/contents" | grep . && status=1

# --- the packaged program, run from an extracted tree ---
dpkg-deb -x "$deb" "$work/root"
version=$("$work/root/usr/bin/kestrel" --version) || fail "--version failed"
[ "$version" = "$(field Package) $(field Version)" ] || fail "--version printed '$version'"
"$work/root/usr/bin/kestrel" --help >"$work/help" || fail "--help failed"
grep -q "Command line interface for Meshgate VPN Client" "$work/help" || fail "--help printed no help"
file "$work/root/usr/bin/kestrel" | grep -q "stripped" && ! file "$work/root/usr/bin/kestrel" | grep -q "not stripped" ||
    fail "the program is not stripped"
grep -qx "ExecStart=/usr/bin/kestrel run --name %i" "$work/root/usr/lib/systemd/system/kestrel@.service" ||
    fail "kestrel@.service does not run /usr/bin/kestrel"
grep -qx "ExecStart=/usr/bin/kestrel start all -p reconnect_only=true" \
    "$work/root/usr/lib/systemd/system/kestrel-reconnect.service" || fail "kestrel-reconnect.service ExecStart"

# --- lintian ---
if command -v lintian >/dev/null 2>&1; then
    # Tags explained in tests/packaging/lintian-explained (one tag a line,
    # with the reason) do not fail the test; every other error or warning does.
    explained=$(dirname "$0")/lintian-explained
    echo "lintian (tags explained in $explained do not fail the test):"
    lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1
    cat "$work/lintian"
    grep -E '^[EW]: ' "$work/lintian" | awk '{print $3}' | sort -u | while read -r tag; do
        grep -q "^$tag " "$explained" || echo "FAIL: lintian $tag is neither fixed nor explained"
    done | grep . && status=1
else
    echo "note: lintian not installed, not run"
fi

[ $status -eq 0 ] && echo "package ok"
exit $status
