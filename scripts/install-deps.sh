#!/bin/sh
# Installs the Debian packages kestrel needs to build, test and run.
# Idempotent: when every package is present it only checks and exits.
set -eu

PACKAGES="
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
"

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
