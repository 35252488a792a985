#!/bin/sh
# `make demo`: the live demo (a real tunnel between network namespaces, see
# scripts/demo-live.sh) where this machine can run it; otherwise one line
# saying why, and the offline demo of scripts/demo-offline.sh.
#   scripts/demo.sh [path/to/kestrel]
set -eu
here=$(dirname "$0")
KESTREL=${1:-build/kestrel}
controller="$(dirname "$KESTREL")/tests/kestrel-test-controller"

# Why the live demo cannot run here ("" when it can).
live_unavailable() {
    [ "$(id -u)" = 0 ] || { echo "it needs root"; return; }
    [ -c /dev/net/tun ] || { echo "/dev/net/tun is missing"; return; }
    for tool in ip wireguard-go wg wg-quick nsenter ping timeout; do
        command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed"; return; }
    done
    [ -x "$controller" ] || { echo "the stand-in controller $controller is not built"; return; }
    probe="kdemo-probe-$$"
    if ! ip netns add "$probe" 2>/dev/null; then
        echo "network namespaces cannot be made here"
        return
    fi
    ip netns del "$probe" 2>/dev/null || true
    echo ""
}

why=$(live_unavailable)
if [ -n "$why" ]; then
    echo "The live demo cannot run on this machine ($why); showing the offline demo."
    exec "$here/demo-offline.sh" "$KESTREL"
fi
exec bash "$here/demo-live.sh" "$KESTREL" "$controller"
