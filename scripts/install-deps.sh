#!/bin/sh
# Installs the Debian packages kestrel needs.
#
#   install-deps.sh build   what building the program needs (make build)
#   install-deps.sh test    that, plus what the tests, the demo, the
#                           benchmarks and the package need (make test,
#                           make demo, make bench, make package)
#   install-deps.sh         the same as "test"
#
# Idempotent: when every package is present it only checks and exits.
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

# The tests' stand-in controller, GoogleTest, benchmarks, the namespace lab
# and demo (WireGuard tools, wireguard-go, iproute2, ping), the man page
# lint (groff-base), the unit check (systemd-analyze), the tracer of the
# end-to-end tests' exact kill points (strace) and the Debian package
# (dpkg-shlibdeps, file, fakeroot, lintian).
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
strace
groff-base
systemd
dpkg-dev
file
fakeroot
lintian
"

case "${1:-test}" in
    build) PACKAGES="$BUILD_PACKAGES" ;;
    test) PACKAGES="$BUILD_PACKAGES $TEST_PACKAGES" ;;
    *) echo "usage: $0 [build|test]" >&2; exit 2 ;;
esac

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

echo "Installing:$missing"
SUDO=""
if [ "$(id -u)" != "0" ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# shellcheck disable=SC2086
$SUDO apt-get install -y -qq --no-install-recommends $missing >/dev/null
