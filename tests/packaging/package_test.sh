#!/bin/sh
# Builds the Debian package from a configured build folder and checks it:
# metadata and contents (dpkg-deb); the same bytes from a second run; no
# path of the build machine in what it carries; the hardening of the
# program and its library (hardening-check); lintian without a single
# error or warning; and a life in a throw-away root (an overlay of this
# machine's root in a private mount namespace): installed, both units
# enabled, removed and purged, with the maintainer scripts' calls to
# systemd recorded and nothing of kestrel left afterwards.
# usage: package_test.sh <build folder>
# Exit status 77 (skipped) where cpack or dpkg-deb is missing.
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ "${1:-}" = "--inside" ]; then
    # The throw-away root, run by this script in its own mount namespace.
    shift
    exec sh "$here/package_root_check.sh" "$@"
fi
build=$(cd "$1" && pwd)
source=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt")
for tool in cpack dpkg-deb dpkg-shlibdeps; do
    if ! command -v $tool >/dev/null 2>&1; then
        echo "SKIP: $tool not found (packages cmake, dpkg-dev): the package is not built"
        exit 77
    fi
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
skipped=""
fail() { echo "FAIL: $*"; status=1; }

# Both runs date the files alike, as two builds of one commit do.
SOURCE_DATE_EPOCH=$(git -C "$source" log -1 --format=%ct 2>/dev/null || echo 0)
export SOURCE_DATE_EPOCH
for run in out again; do
    if ! (cd "$build" && cpack -G DEB -B "$work/$run" >"$work/cpack-$run.log" 2>&1); then
        cat "$work/cpack-$run.log"
        echo "FAIL: cpack"
        exit 1
    fi
done
deb=$(ls "$work"/out/kestrel_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { cat "$work/cpack-out.log"; echo "FAIL: no kestrel_*.deb"; exit 1; }
echo "package: $(basename "$deb")"
cmp -s "$deb" "$work/again/$(basename "$deb")" || fail "a second packaging of the same build gives other bytes"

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
[ "$(field Recommends)" = "wireguard-go, libsodium23" ] || fail "Recommends is '$(field Recommends)'"
printf '%s\n' "$info" | grep -q '^ Section: net' || fail "Section is not net"
maintainer=$(field Maintainer)
echo "Maintainer: $maintainer"
printf '%s\n' "$maintainer" | grep -q '^[^<>]*[^ <>] <[^<> ]*@[^<> ]*\.[^<> ]*>$' || fail "Maintainer is not 'Name <address>'"
dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep . | sort >"$work/control-files"
for script in postinst prerm postrm conffiles; do
    grep -qx "$script" "$work/control-files" || fail "no $script"
done
[ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = /etc/default/kestrel ] || fail "conffiles"

# --- contents: exactly what the install rules install, under /usr ---
dpkg-deb --contents "$deb" >"$work/contents"
awk '{print $6}' "$work/contents" | grep -v '/$' | sed 's|^\./||' | sort >"$work/packaged"
DESTDIR="$work/staged" cmake --install "$build" --prefix /usr >/dev/null || fail "cmake --install"
(cd "$work/staged" && find . ! -type d | sed 's|^\./||' | sort) >"$work/installed"
if ! diff -u "$work/installed" "$work/packaged"; then fail "the package holds other files than the install rules"; fi
for path in usr/bin/kestrel usr/lib/kestrel/libkestrel-http.so usr/share/man/man1/kestrel.1.gz \
    usr/share/bash-completion/completions/kestrel usr/lib/systemd/system/kestrel@.service \
    usr/lib/systemd/system/kestrel-reconnect.service usr/lib/systemd/system/kestrel.target etc/default/kestrel \
    usr/lib/systemd/system/kestrel-recover.service usr/libexec/kestrel/kestrel-recover \
    usr/share/doc/kestrel/README.md usr/share/doc/kestrel/copyright usr/share/doc/kestrel/changelog.gz; do
    grep -qx "$path" "$work/packaged" || fail "the package lacks /$path"
done
# Owned by root, folders 0755, the programs 0755, the rest 0644.
awk '$2 != "root/root" {print "FAIL: owner " $2 " of " $6}' "$work/contents" | grep . && status=1
awk '$1 ~ /^d/ && $1 != "drwxr-xr-x" {print "FAIL: mode " $1 " of " $6}' "$work/contents" | grep . && status=1
awk '$1 ~ /^-/ && $6 != "./usr/bin/kestrel" && $6 != "./usr/libexec/kestrel/kestrel-recover" &&
     $1 != "-rw-r--r--" {print "FAIL: mode " $1 " of " $6}' "$work/contents" | grep . && status=1

# --- the packaged program, run from an extracted tree ---
dpkg-deb -x "$deb" "$work/root"
version=$("$work/root/usr/bin/kestrel" --version) || fail "--version failed"
[ "$version" = "$(field Package) $(field Version)" ] || fail "--version printed '$version'"
"$work/root/usr/bin/kestrel" --help >"$work/help" || fail "--help failed"
grep -q "Command line interface for Meshgate VPN Client" "$work/help" || fail "--help printed no help"
for elf in usr/bin/kestrel usr/lib/kestrel/libkestrel-http.so; do
    file "$work/root/$elf" | grep -q "stripped" && ! file "$work/root/$elf" | grep -q "not stripped" ||
        fail "/$elf is not stripped"
    # Nothing of the machine it was built on: neither the build nor the
    # source folder, nor the prefix of a `make install`.
    for place in "$build" "$source" /usr/local/lib; do
        strings -a "$work/root/$elf" | grep -F -- "$place" | sed "s|^|FAIL: /$elf holds $place: |" | grep . && status=1
    done
done
grep -qx "ExecStart=/usr/bin/kestrel run --name %i" "$work/root/usr/lib/systemd/system/kestrel@.service" ||
    fail "kestrel@.service does not run /usr/bin/kestrel"
grep -qx "ExecStart=/usr/bin/kestrel start all -p reconnect_only=true" \
    "$work/root/usr/lib/systemd/system/kestrel-reconnect.service" || fail "kestrel-reconnect.service ExecStart"
for unit in kestrel@.service kestrel-reconnect.service; do
    grep -qx "EnvironmentFile=-/etc/default/kestrel" "$work/root/usr/lib/systemd/system/$unit" ||
        fail "$unit does not read /etc/default/kestrel"
done
gzip -dc "$work/root/usr/share/doc/kestrel/changelog.gz" >"$work/changelog"
if command -v dpkg-parsechangelog >/dev/null 2>&1; then
    [ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$(field Version)" ] ||
        fail "the changelog's version is not the package's"
    [ "$(dpkg-parsechangelog -l "$work/changelog" -S Maintainer)" = "$maintainer" ] ||
        fail "the changelog's maintainer is not the package's"
fi
# Every setting the file shows is one the program knows (inspect lists them).
"$work/root/usr/bin/kestrel" inspect >"$work/inspect" 2>&1 || true
grep -o '^#KESTREL_[A-Z_]*' "$work/root/etc/default/kestrel" | sed 's/^#KESTREL_//' | while read -r key; do
    grep -q "\"$key\"" "$work/inspect" || echo "FAIL: /etc/default/kestrel shows $key, which inspect does not know"
done | grep . && status=1

# --- hardening ---
if command -v hardening-check >/dev/null 2>&1; then
    # The features of Debian's hardening=+all on this release (control-flow
    # protection is not among them; stack clash protection, not among them
    # either, is only "unknown" to the check, which passes). The HTTP
    # library is compiled with _FORTIFY_SOURCE as the program is, but its
    # only calls that could be fortified come from the C++ runtime linked
    # into it, which was built without: hardening-check finds no protected
    # call there, so only the program answers for it.
    checks="--nocfprotection"
    for elf in usr/bin/kestrel usr/lib/kestrel/libkestrel-http.so; do
        [ "$elf" = usr/bin/kestrel ] || checks="$checks --nofortify"
        # shellcheck disable=SC2086
        if ! hardening-check $checks "$work/root/$elf" >"$work/hardening" 2>&1; then
            cat "$work/hardening"
            fail "/$elf lacks hardening"
        fi
    done
    [ $status -eq 0 ] && echo "hardening-check: PIE, stack protector, FORTIFY, RELRO, BIND_NOW"
else
    echo "SKIP: hardening-check not found (package devscripts): the hardening is not checked"
    skipped="$skipped hardening"
fi

# --- lintian: no error, no warning ---
if command -v lintian >/dev/null 2>&1; then
    lintian --tag-display-limit 0 "$deb" >"$work/lintian" 2>&1
    cat "$work/lintian"
    grep -q '^[EW]: ' "$work/lintian" && fail "lintian reports errors or warnings"
else
    echo "SKIP: lintian not found (package lintian): the package is not linted"
    skipped="$skipped lintian"
fi

# --- a throw-away root: install, enable, remove, purge ---
if [ "$(id -u)" != 0 ] || ! command -v unshare >/dev/null 2>&1; then
    echo "SKIP: the throw-away root needs root and unshare: the package is not installed"
    skipped="$skipped install"
elif ! unshare --mount --propagation private "$0" --inside "$deb" "$work/throwaway"; then
    status=1
fi

[ $status -eq 0 ] || exit 1
if [ -n "$skipped" ]; then
    echo "package ok, but not checked:$skipped"
    exit 77
fi
echo "package ok"
