#!/bin/sh
# The offline demo: kestrel at work in a throw-away data directory, with no
# tunnel (for machines where the live demo of scripts/demo-live.sh cannot run).
set -eu
KESTREL=${1:-build/kestrel}
KESTREL=$(realpath "$KESTREL")
demo_home=$(mktemp -d /tmp/kestrel-demo-XXXXXX)
trap 'rm -rf "$demo_home"' EXIT
# Interrupted or cut off: exit, so that the folder goes as well.
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
trap 'exit 141' PIPE
export HOME="$demo_home"
export KESTREL_DATA_DIR="$demo_home/.tarnwick"
export KESTREL_STATE_DIR="$demo_home/state"
export KESTREL_WG_DIR=local

step() { printf '\n\033[1m$ %s\033[0m\n' "$*"; }

step kestrel --help
"$KESTREL" --help

step kestrel inspect
"$KESTREL" inspect

private_key=$(wg genkey)
peer_key=$(wg genkey | wg pubkey)
cat > "$demo_home/office.conf" <<CONF
[Interface]
PrivateKey = $private_key
Address = 100.64.0.2/32
DNS = 100.64.0.1
#ControllerVIP = 100.64.0.1
#Secret = demo-token

[Peer]
PublicKey = $peer_key
AllowedIPs = 100.64.0.0/16
Endpoint = 203.0.113.9:51820
CONF

step kestrel save -cp office.conf
(cd "$demo_home" && "$KESTREL" save -cp office.conf) || true

step kestrel list -p verify_state=false
"$KESTREL" list -p verify_state=false || true

step kestrel show office
"$KESTREL" show office || true
