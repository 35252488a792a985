#!/bin/bash
# The live demo: kestrel brings up a real WireGuard tunnel between network
# namespaces, fails over between two controllers and undoes everything on
# stop. Needs root, /dev/net/tun, ip netns, wireguard-go and the WireGuard
# tools (scripts/demo.sh checks, and falls back to the offline demo).
#
#   scripts/demo-live.sh path/to/kestrel path/to/kestrel-test-controller
#
# The lab (every name carries this script's pid):
#
#   client ──(198.18.1.0/24)── router ──(198.18.0.0/24)──┬── controller 1 (198.18.0.11)
#                                                       └── controller 2 (198.18.0.12)
#
# Both controllers share one WireGuard identity and the overlay address
# 100.64.0.1, where the stand-in controller program serves the controller's
# HTTPS API on port 8000; the client's overlay address is 100.64.0.2.
# kestrel runs in the client namespace with a /tmp of its own (a tmpfs in a
# mount namespace that a holder process keeps open), so its DNS registry and
# snapshot never touch the host's /tmp.
#
# Everything made here is removed on exit, also after an error or Ctrl-C.
set -euo pipefail

KESTREL=$(realpath "${1:-build/kestrel}")
CONTROLLER=$(realpath "${2:-$(dirname "$KESTREL")/tests/kestrel-test-controller}")

id=$$
ns_client="kdemo-$id-client"
ns_router="kdemo-$id-router"
ns_ctrl=("kdemo-$id-ctrl1" "kdemo-$id-ctrl2")
wg_client="kd$id"                  # the client's interface: the clientpack is kd<pid>.conf
wg_ctrl=("kd${id}c1" "kd${id}c2")
endpoint_ip=(198.18.0.11 198.18.0.12)
token="demo-token"
name="office"

work=$(mktemp -d /tmp/kestrel-demo-XXXXXX)
namespaces=()      # made by this script, removed at the end
pids=()            # started by this script
holder=""          # the process that keeps the client's private /tmp
controller_pid=()  # the stand-in controllers
kestrel_started=""
t_start=$(date +%s%N)

if [ -t 1 ]; then
    BOLD=$'\e[1m' DIM=$'\e[2m' GREEN=$'\e[32m' RED=$'\e[31m' CYAN=$'\e[36m' OFF=$'\e[0m'
else
    BOLD="" DIM="" GREEN="" RED="" CYAN="" OFF=""
fi

# --- Output ------------------------------------------------------------------

section() { printf '\n%s== %s ==%s\n' "$BOLD$CYAN" "$*" "$OFF"; }
note() { printf '%s%s%s\n' "$DIM" "$*" "$OFF"; }
ok() { printf '  %s✓%s %s\n' "$GREEN" "$OFF" "$*"; }
# Prints a command as typed at the prompt of `where`.
prompt() {
    local where=$1
    shift
    printf '%s%s# %s%s\n' "$BOLD" "$where" "$*" "$OFF"
}
fail() {
    printf '\n%sdemo failed: %s%s\n' "$RED" "$*" "$OFF" >&2
    if [ -n "$holder" ] && [ -r "$(client_path ".tarnwick/logs/connection.$name.log")" ]; then
        echo "--- last lines of the connection log" >&2
        tail -n 30 "$(client_path ".tarnwick/logs/connection.$name.log")" >&2 || true
    fi
    exit 1
}
millis() { echo $(( ($(date +%s%N) - $1) / 1000000 )); }
seconds_text() { printf '%d.%d s' $(($1 / 1000)) $(($1 % 1000 / 100)); }

# --- The client's place ------------------------------------------------------

# A path of the client's private /tmp/demo, seen from outside.
client_path() { echo "/proc/$holder/root/tmp/demo/$1"; }

client_env=(
    HOME=/tmp/demo
    PATH="/tmp/demo/bin:$PATH"
    KESTREL_CONN_MONITOR_INTERVAL=2
    KESTREL_LOGIN_RETRY_INTERVAL=1
    KESTREL_ALLOW_CUSTOM_INTERFACE=True
    WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1
)
# Runs a command in the client namespace, in its private /tmp, from /tmp/demo.
on_client() {
    timeout 60 nsenter --target "$holder" --mount --net -- \
        env "${client_env[@]}" sh -c 'cd /tmp/demo && exec "$@"' sh "$@"
}
# Shows and runs a command on the client.
client() {
    prompt client "$*"
    on_client "$@"
}
record_path() { client_path ".tarnwick/connection.$name"; }
record_value() { sed -n "s/^$1://p" "$(record_path)" 2>/dev/null || true; }

# Follows the record's status, printing every change with the time since
# `since`, until the statuses given have been seen in that order; fails after
# `limit` seconds.
follow_status() {
    local since=$1 limit=$2
    shift 2
    local last="-" want=1 status
    while :; do
        status=$(record_value status)
        if [ "$status" != "$last" ]; then
            printf '  %8s  status: %s\n' "$(seconds_text "$(millis "$since")")" "${status:-(none)}"
            last=$status
            if [ "$status" = "${!want}" ]; then
                want=$((want + 1))
                if [ "$want" -gt $# ]; then
                    millis "$since" > "$work/connected_ms"
                    return 0
                fi
            fi
        fi
        [ "$(millis "$since")" -gt $((limit * 1000)) ] && return 1
        # "connecting" may last a fifth of a second in a failover.
        sleep 0.02
    done
}

# Follows a failover from `since`: done once the record says "connected"
# with a `last_connect` other than `before` (the reset's acceptance) and the
# tunnel ends at the second controller; fails after `limit` seconds. A
# failover that connects at its first endpoint never says "connecting".
follow_failover() {
    local since=$1 limit=$2 before=$3
    while :; do
        if [ "$(record_value status)" = connected ] && [ "$(record_value last_connect)" != "$before" ] &&
            [ "$(on_client wg show "$wg_client" endpoints | cut -f2 | cut -d: -f1)" = "${endpoint_ip[1]}" ]; then
            printf '  %8s  status: connected through %s\n' "$(seconds_text "$(millis "$since")")" "${endpoint_ip[1]}"
            millis "$since" > "$work/connected_ms"
            return 0
        fi
        [ "$(millis "$since")" -gt $((limit * 1000)) ] && return 1
        sleep 0.02
    done
}

# What `kestrel stop` must give back: the client's routes, rules and files.
host_state() {
    ip -n "$ns_client" -4 route show table all
    ip -n "$ns_client" -6 route show table main
    ip -n "$ns_client" rule show
}

# --- Clean-up ----------------------------------------------------------------

cleanup() {
    local status=$?
    trap '' INT TERM HUP
    trap - EXIT
    set +e
    printf '\n%s== Removing the lab ==%s\n' "$BOLD$CYAN" "$OFF"
    # A runtime still recorded runs its own stop sequence first.
    if [ -n "$kestrel_started" ] && [ -n "$(record_value pid)" ]; then
        prompt client "kestrel stop -n $name"
        on_client kestrel stop -n "$name" >/dev/null 2>&1
    fi
    # Every process in the lab's namespaces was started here (directly, or
    # by kestrel and wg-quick): the holder, the controllers, wireguard-go.
    local ns pid left n
    for ns in "${namespaces[@]}"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null; done
    done
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
    n=0
    while [ $n -lt 30 ]; do
        left=""
        for ns in "${namespaces[@]}"; do left="$left$(ip netns pids "$ns" 2>/dev/null)"; done
        [ -z "$left" ] && break
        sleep 0.1
        n=$((n + 1))
    done
    for ns in "${namespaces[@]}"; do
        for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
    done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
    for ns in "${namespaces[@]}"; do
        ip netns del "$ns" 2>/dev/null
        rm -rf "/etc/netns/$ns"
    done
    local name_
    for name_ in "$wg_client" "${wg_ctrl[@]}"; do rm -f "/var/run/wireguard/$name_.sock"; done
    rm -rf "$work"

    # Nothing may be left behind.
    local problems=""
    for ns in "${namespaces[@]}"; do
        ip netns list | grep -qw "$ns" && problems="$problems namespace $ns;"
        [ -e "/etc/netns/$ns" ] && problems="$problems /etc/netns/$ns;"
    done
    for name_ in "$wg_client" "${wg_ctrl[@]}"; do
        [ -e "/var/run/wireguard/$name_.sock" ] && problems="$problems /var/run/wireguard/$name_.sock;"
        ip link show "$name_" >/dev/null 2>&1 && problems="$problems interface $name_;"
    done
    for pid in "${pids[@]}"; do
        [ -d "/proc/$pid" ] && ! grep -q '^State:.*Z' "/proc/$pid/status" 2>/dev/null &&
            problems="$problems process $pid;"
    done
    if [ -n "$problems" ]; then
        printf '  %sleft behind:%s%s\n' "$RED" "$problems" "$OFF"
        [ "$status" = 0 ] && status=1
    else
        ok "namespaces, interfaces, processes, /etc/netns and /var/run/wireguard entries removed"
    fi
    if [ "$status" = 0 ]; then
        printf '\n%sDemo done in %s.%s\n' "$BOLD" "$(seconds_text "$(millis "$t_start")")" "$OFF"
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'echo; echo "interrupted"; exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

# --- The lab -----------------------------------------------------------------

add_namespace() { # name resolv.conf-text
    mkdir -p "/etc/netns/$1"
    printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' > "/etc/netns/$1/hosts"
    printf '%s' "$2" > "/etc/netns/$1/resolv.conf"
    namespaces+=("$1")
    ip netns add "$1"
    ip -n "$1" link set lo up
}

# Starts a program in the background in a namespace; its pid is in $!.
spawn_in() { # namespace log program args...
    local ns=$1 log=$2
    shift 2
    ip netns exec "$ns" env WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1 "$@" >>"$log" 2>&1 </dev/null &
    pids+=($!)
}

wait_for() { # seconds description test...
    local limit=$1 what=$2 n=0
    shift 2
    until "$@"; do
        n=$((n + 1))
        [ $n -gt $((limit * 20)) ] && fail "$what"
        sleep 0.05
    done
}

ctl() { # controller-index command key=value...
    local i=$1
    shift
    "$CONTROLLER" ctl "$work/ctrl$((i + 1)).sock" "$@"
}

section "Building the lab"
note "client ── router ──┬── controller 1 at 198.18.0.11 (WireGuard :51820, API 100.64.0.1:8000)"
note "                   └── controller 2 at 198.18.0.12 (the same identity, the second endpoint)"
client_resolv=$'# the client\'s resolver before the tunnel\nnameserver 198.18.1.1\n'
add_namespace "$ns_client" "$client_resolv"
add_namespace "$ns_router" $'nameserver 127.0.0.1\n'
add_namespace "${ns_ctrl[0]}" $'nameserver 127.0.0.1\n'
add_namespace "${ns_ctrl[1]}" $'nameserver 127.0.0.1\n'

ip link add "kd${id}a" netns "$ns_client" type veth peer name "kd${id}b" netns "$ns_router"
ip -n "$ns_client" addr add 198.18.1.2/24 dev "kd${id}a"
ip -n "$ns_client" link set "kd${id}a" up
ip -n "$ns_client" route add default via 198.18.1.1
ip -n "$ns_router" addr add 198.18.1.1/24 dev "kd${id}b"
ip -n "$ns_router" link set "kd${id}b" up
ip netns exec "$ns_router" sysctl -qw net.ipv4.ip_forward=1
ip -n "$ns_router" link add br0 type bridge
ip -n "$ns_router" addr add 198.18.0.1/24 dev br0
ip -n "$ns_router" link set br0 up

controller_keys=$(wg genkey)
controller_public=$(printf '%s\n' "$controller_keys" | wg pubkey)
client_key=$(wg genkey)
client_public=$(printf '%s\n' "$client_key" | wg pubkey)
printf '%s\n' "$controller_keys" > "$work/controller.key"
chmod 600 "$work/controller.key"

for i in 0 1; do
    ns=${ns_ctrl[$i]}
    ip link add "kd${id}w$i" netns "$ns_router" type veth peer name "kd${id}e$i" netns "$ns"
    ip -n "$ns_router" link set "kd${id}w$i" master br0 up
    ip -n "$ns" addr add "${endpoint_ip[$i]}/24" dev "kd${id}e$i"
    ip -n "$ns" link set "kd${id}e$i" up
    ip -n "$ns" route add default via 198.18.0.1
    # The controller's WireGuard side (wireguard-go in the foreground, so
    # that its pid is known), with the client as its peer.
    spawn_in "$ns" "$work/${wg_ctrl[$i]}.log" wireguard-go -f "${wg_ctrl[$i]}"
    wait_for 10 "wireguard-go did not start in $ns" test -S "/var/run/wireguard/${wg_ctrl[$i]}.sock"
    ip netns exec "$ns" wg set "${wg_ctrl[$i]}" private-key "$work/controller.key" listen-port 51820 \
        peer "$client_public" allowed-ips 100.64.0.2/32
    ip -n "$ns" addr add 100.64.0.1/24 dev "${wg_ctrl[$i]}"
    ip -n "$ns" link set "${wg_ctrl[$i]}" up
    # The stand-in controller on the overlay address.
    spawn_in "$ns" "$work/ctrl$((i + 1)).log" "$CONTROLLER" serve --listen 100.64.0.1 --port 8000 \
        --control "$work/ctrl$((i + 1)).sock" --ready "$work/ctrl$((i + 1)).ready" --dir "$work/ctrl$((i + 1))-certs"
    controller_pid+=($!)
done
for i in 0 1; do
    wait_for 15 "the stand-in controller $((i + 1)) did not start: $(cat "$work/ctrl$((i + 1)).log")" \
        test -s "$work/ctrl$((i + 1)).ready"
done

# The client's private /tmp: a tmpfs mounted in the mount namespace that
# `ip netns exec` gives the holder; kestrel is copied in (the build may live
# under the host's /tmp, which the place hides).
spawn_in "$ns_client" "$work/holder.log" sh -c \
    'mount -t tmpfs -o mode=1777,size=64m kestrel-demo-tmp /tmp && mkdir -p /tmp/demo/bin && : > /tmp/demo/.ready && exec sleep infinity'
holder=$!
wait_for 10 "no private /tmp for the client: $(cat "$work/holder.log")" test -e "$(client_path .ready)"
cp "$KESTREL" "$(client_path bin/kestrel)"
# Its HTTP library beside it, where the program looks for it.
cp "$(dirname "$KESTREL")/libkestrel-http.so" "$(client_path bin/libkestrel-http.so)"
ok "namespaces $ns_client, $ns_router, ${ns_ctrl[0]}, ${ns_ctrl[1]}"
ok "wireguard-go and the stand-in controller running on both controllers (pids ${controller_pid[*]})"

section "The controllers: token login, one connected subnet"
for i in 0 1; do
    prompt "ctrl$((i + 1))" "kestrel-test-controller ctl ctrl$((i + 1)).sock login mode=token api_token=$token"
    ctl "$i" login mode=token "api_token=$token" >/dev/null
    prompt "ctrl$((i + 1))" "kestrel-test-controller ctl ctrl$((i + 1)).sock subnets 'subnets=[[\"10.77.0.0\",\"255.255.255.0\"]]'"
    ctl "$i" subnets 'subnets=[["10.77.0.0","255.255.255.0"]]' >/dev/null
done

section "The clientpack"
cat > "$(client_path "$wg_client.conf")" <<CONF
[Interface]
PrivateKey = $client_key
Address = 100.64.0.2/32
DNS = 100.64.0.53
#ControllerVIP = 100.64.0.1
#Secret = $token
#HandshakeTimeout = 10s
#APItimeout = 2s
#LocalRoutes = 198.51.100.0/24
#RoutePolling = True

[Peer]
PublicKey = $controller_public
AllowedIPs = 100.64.0.0/24
Endpoint = ${endpoint_ip[0]}:51820
#SecondaryEndpoints = ${endpoint_ip[1]}
PersistentKeepalive = 5
CONF
prompt client "cat $wg_client.conf"
sed "s|^PrivateKey = .*|PrivateKey = <the client's key>|" "$(client_path "$wg_client.conf")"
note "Settings: ${client_env[*]:2:3}"
note "(each client# command runs as: nsenter --target $holder --mount --net -- <command>, from /tmp/demo)"

before_routes=$(host_state)
cp "/etc/netns/$ns_client/resolv.conf" "$work/resolv.before"
cp "/etc/netns/$ns_client/hosts" "$work/hosts.before"
prompt client "cat /etc/resolv.conf"
cat "/etc/netns/$ns_client/resolv.conf"

section "kestrel start: \"connecting\", then \"connected\""
# The record is followed while the command runs: `start` itself watches
# the new runtime for a few seconds before it returns.
t0=$(date +%s%N)
kestrel_started=yes
follow_status "$t0" 30 connecting connected > "$work/follow.txt" &
follower=$!
pids+=("$follower")
prompt client "kestrel start -cp $wg_client.conf -n $name"
on_client kestrel start -cp "$wg_client.conf" -n "$name" || fail "kestrel start failed"
wait "$follower" || { cat "$work/follow.txt"; fail "the connection did not reach \"connected\""; }
note "The status in the record /tmp/demo/.tarnwick/connection.$name, from the moment start was typed:"
cat "$work/follow.txt"
connect_ms=$(cat "$work/connected_ms")

section "kestrel show: the interface and its handshake"
prompt client "kestrel show $name"
shown=$(on_client kestrel show "$name") || fail "kestrel show failed"
printf '%s\n' "$shown"
handshake=$(printf '%s' "$shown" | grep -o '"latest_handshake": *"[^"]*"' | head -n1 || true)
[ -n "$handshake" ] || fail "kestrel show has no handshake"
ok "$handshake"

section "Traffic through the tunnel"
client ping -c 3 -i 0.2 -W 1 100.64.0.1 || fail "no answer through the tunnel"
client ip route get 100.64.0.1

section "The routes and the DNS that kestrel installed"
client ip route
routes=$(on_client ip route)
grep -q "^100.64.0.0/24 dev $wg_client" <<<"$routes" || fail "no tunnel route"
ok "the overlay 100.64.0.0/24 through $wg_client"
grep -q "^${endpoint_ip[0]} via 198.18.1.1" <<<"$routes" || fail "no route to controller 1 through the local gateway"
grep -q "^${endpoint_ip[1]} via 198.18.1.1" <<<"$routes" || fail "no route to controller 2 through the local gateway"
ok "both controller endpoints through the local gateway 198.18.1.1"
grep -q "^198.51.100.0/24 via 198.18.1.1" <<<"$routes" || fail "no local route"
ok "the local route 198.51.100.0/24 (#LocalRoutes) through the local gateway"
ok_polled=""
for _ in $(seq 50); do
    grep -q "^10.77.0.0/24 dev $wg_client" <<<"$(on_client ip route)" && { ok_polled=yes; break; }
    sleep 0.1
done
[ -n "$ok_polled" ] || fail "the controller's subnet 10.77.0.0/24 was not routed"
ok "the controller's connected subnet 10.77.0.0/24 (route polling) through $wg_client"
client cat /etc/resolv.conf
grep -q "100.64.0.53" "/etc/netns/$ns_client/resolv.conf" || fail "the tunnel's DNS server is not in resolv.conf"
ok "the tunnel's DNS server 100.64.0.53 is the client's resolver"

section "Failover: controller 1 goes away"
prompt ctrl1 "kill ${controller_pid[0]}        # the stand-in controller of controller 1"
last_connect=$(record_value last_connect)
t0=$(date +%s%N)
kill -TERM "${controller_pid[0]}"
note "kestrel notices once the handshake is older than #HandshakeTimeout (10 s) and the controller"
note "does not answer; it resets and tries the second endpoint first, controller 1 last."
follow_failover "$t0" 60 "$last_connect" || fail "no failover to controller 2"
failover_ms=$(cat "$work/connected_ms")
client wg show "$wg_client" endpoints
endpoint=$(on_client wg show "$wg_client" endpoints | cut -f2)
[ "${endpoint%:*}" = "${endpoint_ip[1]}" ] || fail "not connected through controller 2 but $endpoint"
ok "the tunnel now ends at controller 2 (${endpoint_ip[1]})"
client ping -c 2 -i 0.2 -W 1 100.64.0.1 || fail "no answer through the tunnel after the failover"
wait_for 15 "the controller's subnet did not come back after the failover" \
    sh -c "ip -n '$ns_client' route | grep -q '^10.77.0.0/24 dev $wg_client'"
grep -q "100.64.0.53" "/etc/netns/$ns_client/resolv.conf" || fail "the tunnel's DNS server is gone after the failover"
ok "the controller's subnet and the tunnel's DNS server are back"
client kestrel logs "$name" --lines 8

section "kestrel stop: everything as it was"
t0=$(date +%s%N)
client kestrel stop -n "$name" || fail "kestrel stop failed"
stop_ms=$(millis "$t0")
if ip -n "$ns_client" link show "$wg_client" >/dev/null 2>&1; then fail "interface $wg_client left"; fi
ok "no interface $wg_client"
[ "$(host_state)" = "$before_routes" ] || fail "routes differ after stop:
$(diff <(printf '%s\n' "$before_routes") <(host_state))"
ok "routes and rules as before (ours are gone)"
cmp -s "$work/resolv.before" "/etc/netns/$ns_client/resolv.conf" || fail "resolv.conf differs after stop"
ok "resolv.conf as before, byte for byte"
cmp -s "$work/hosts.before" "/etc/netns/$ns_client/hosts" || fail "the hosts file differs after stop"
ok "no hosts entry"
[ "$(record_value status)" = disconnected ] || fail "the record says $(record_value status)"
[ -z "$(record_value pid)" ] || fail "the record still holds a runtime pid"
ok "the record says \"disconnected\", with no runtime"
client kestrel list

section "Times"
printf '  %-58s %s\n' "kestrel start -> \"connected\"" "$(seconds_text "$connect_ms")" \
    "controller 1 stopped -> \"connected\" through controller 2" "$(seconds_text "$failover_ms")" \
    "kestrel stop" "$(seconds_text "$stop_ms")"
