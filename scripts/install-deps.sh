#!/bin/sh
# Installs the Debian packages kestrel needs.
#
#   install-deps.sh build     what building the program needs (make build)
#   install-deps.sh package   that, plus what building and checking the
#                             Debian package needs (make package)
#   install-deps.sh test      all of that, plus what the tests, the demo and
#                             the benchmarks need (make test, make demo,
#                             make bench)
#   install-deps.sh           the same as "test"
#
# Idempotent: when every package is present it only checks and exits. When
# they cannot be installed (no root, no sudo, no package source), it names
# the missing ones and fails.
set -eu

BUILD_PACKAGES="
cmake
ccache
g++
make
pkg-config
libcurl4-openssl-dev
nlohmann-json3-dev
libspdlog-dev
libfmt-dev
libyaml-dev
libssl-dev
libmnl-dev
"

# The Debian package: the shared libraries' dependencies (dpkg-shlibdeps),
# its checks (file, lintian, hardening-check).
PACKAGE_PACKAGES="
dpkg-dev
file
lintian
devscripts
"

# The tests' stand-in controller, GoogleTest, benchmarks, the namespace lab
# and demo (WireGuard tools, wireguard-go, iproute2, ping), the man page
# lint (groff-base), the units' check (systemd-analyze, and strace for what
# a runtime writes) and the package's life in a throw-away root
# (util-linux's unshare, deb-systemd-helper).
TEST_PACKAGES="
libcpp-httplib-dev
libgtest-dev
libgmock-dev
libbenchmark-dev
wireguard-tools
wireguard-go
iproute2
iputils-ping
curl
xdg-utils
openssl
procps
hyperfine
groff-base
systemd
strace
util-linux
init-system-helpers
"

case "${1:-test}" in
    build) PACKAGES="$BUILD_PACKAGES" ;;
    package) PACKAGES="$BUILD_PACKAGES $PACKAGE_PACKAGES" ;;
    test) PACKAGES="$BUILD_PACKAGES $PACKAGE_PACKAGES $TEST_PACKAGES" ;;
    *) echo "usage: $0 [build|package|test]" >&2; exit 2 ;;
esac

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

cannot() {
    echo "Cannot install the Debian packages kestrel needs ($1). Missing:$missing" >&2
    # shellcheck disable=SC2086
    echo "Install them as root with: apt-get install$missing" >&2
    exit 1
}
echo "Installing:$missing"
SUDO=""
if [ "$(id -u)" != "0" ]; then
    command -v sudo >/dev/null 2>&1 || cannot "not root, and no sudo"
    SUDO="sudo"
fi
command -v apt-get >/dev/null 2>&1 || cannot "no apt-get"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq || cannot "apt-get update failed"
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null || cannot "apt-get install failed"
