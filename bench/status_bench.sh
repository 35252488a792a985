#!/bin/sh
# The status check of `list` and `show` beside their floors, each pair timed
# in one hyperfine run (medians):
#   - plain `list` of 1,000 records whose interfaces are absent, beside the
#     C reader of the same files plus one `wg show interfaces`;
#   - correcting `list` of 1,000 records "connected" whose runtimes are
#     gone (each run on a fresh copy of the records), beside the same floor;
#   - `show` of a connection whose userspace interface is up, beside
#     `wg show <if>` itself.
# Everything runs in a network namespace of its own, with the DNS registry,
# resolv.conf and hosts file in a folder of its own: the host's are never
# touched. Needs root, ip netns, wg, wireguard-go and /dev/net/tun; skipped
# with the reason otherwise.
#   bench/status_bench.sh path/to/kestrel [records]
# CORRECT_RUNS sets the runs of the correcting list (default 5, after one
# warm-up run; with 1, no warm-up).
set -eu
KESTREL=$(realpath "${1:-build/kestrel}")
RECORDS=${2:-1000}
CORRECT_RUNS=${CORRECT_RUNS:-5}
read_files="$(dirname "$KESTREL")/bench/kestrel_read_files"
if [ "$(id -u)" != 0 ] || [ ! -c /dev/net/tun ] || ! command -v wireguard-go >/dev/null || [ ! -x "$read_files" ]; then
    echo "status benchmarks skipped (need root, /dev/net/tun, wireguard-go and $read_files)"
    exit 0
fi
work=$(mktemp -d /tmp/kestrel-status-bench-XXXXXX)
ns="kstat$$"
ifname="ks$$"
cleanup() {
    # Whatever runs in the namespace this script made (wireguard-go) ends
    # with it: the pid of a background shell function is not wireguard-go's.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
    ip netns del "$ns" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
ip netns add "$ns"
ip -n "$ns" link set lo up
inside() { ip netns exec "$ns" env HOME="$work" KESTREL_DATA_DIR="$work/data" KESTREL_WG_DIR=local \
    LINUX_ACTIVE_TUNNELS_FILE="$work/tunnels.json" LINUX_SNAPSHOT_FILE="$work/snapshot.json" \
    RESOLV_CONF_FILE="$work/resolv.conf" HOSTS_FILE="$work/hosts" "$@"; }
: > "$work/resolv.conf"
: > "$work/hosts"

ratio() { # label, json file (two results: ours first, the floor second)
    python3 -c 'import json,sys; r=json.load(open(sys.argv[2]))["results"]; a,b=r[0]["median"],r[1]["median"]; print("%-52s median %9.2f ms, floor %8.2f ms, ratio %.2f" % (sys.argv[1], a*1000, b*1000, a/b))' "$1" "$2"
}

# A process that has ended: its pid is a runtime that is gone.
dead_pid=$(sh -c 'echo $$')
key="AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="
peer="AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI="
# <data folder> <status> [pid]: RECORDS records with their clientpacks.
write_records() {
    mkdir -p "$1/logs" "$1/confs/wg"
    i=0
    while [ $i -lt "$RECORDS" ]; do
        printf '[Interface]\nPrivateKey = %s\nAddress = 100.64.%s.%s/32\n#ControllerVIP = 100.64.0.1\n#Secret = s\n\n[Peer]\nPublicKey = %s\nAllowedIPs = 100.64.0.0/16\nEndpoint = 203.0.113.9:51820\n' \
            "$key" $((i / 250)) $((i % 250 + 1)) "$peer" > "$1/confs/wg/wgb$i.conf"
        f="$1/connection.conn$i"
        printf 'name:conn%s\nlog_file:%s/logs/connection.conn%s.log\nroutes_file:%s/routes.conn%s\ncreated:2026-12-15 10:00:00\nstate_file:%s\nstatus:%s\ninterface:wgb%s\nconf:%s/confs/wg/wgb%s.conf\noverlay_ip:100.64.%s.%s\nendpoint:203.0.113.9\ntype:wg-tarnwick' \
            $i "$1" $i "$1" $i "$f" "$2" $i "$1" $i $((i / 250)) $((i % 250 + 1)) > "$f"
        [ -n "${3:-}" ] && printf '\npid:%s\nruntime:subprocess' "$3" >> "$f"
        i=$((i + 1))
    done
}

# 1. Plain list: every record checked, every interface absent.
write_records "$work/data" disconnected
inside hyperfine -N --warmup 3 --runs 30 --export-json "$work/plain.json" \
    "$KESTREL list" "$read_files $work/data wg" >/dev/null
ratio "plain list, $RECORDS records" "$work/plain.json"

# 2. Correcting list: the runtimes are gone; each run starts from a fresh
#    copy of the records and their clientpacks.
rm -rf "$work/data"
write_records "$work/data" connected "$dead_pid"
mv "$work/data" "$work/pristine"
warmup=1
[ "$CORRECT_RUNS" -le 1 ] && warmup=0
inside hyperfine -N --warmup $warmup --runs "$CORRECT_RUNS" --export-json "$work/correct.json" \
    --prepare "sh -c 'rm -rf $work/data && cp -a $work/pristine $work/data'" \
    "$KESTREL list" "$read_files $work/pristine wg" >/dev/null
ratio "correcting list, $RECORDS records" "$work/correct.json"
rm -rf "$work/data"
cp -a "$work/pristine" "$work/data"
inside "$KESTREL" list > "$work/corrected.json"
python3 -c 'import json,sys; r=json.load(open(sys.argv[1])); n=len(r); d=sum(1 for x in r if x["status"]=="disconnected"); print("%-52s %d of %d records disconnected" % ("correcting list:", d, n))' "$work/corrected.json"
if command -v strace >/dev/null 2>&1; then
    rm -rf "$work/data" && cp -a "$work/pristine" "$work/data"
    inside strace -f -qq -e trace=execve -o "$work/trace" "$KESTREL" list >/dev/null 2>&1
    echo "correcting list, $RECORDS records: child processes $(($(grep -c 'execve(' "$work/trace") - 1))"
fi
rm -rf "$work/data" "$work/pristine"

# 3. show of a connection whose userspace interface is up.
mkdir -p "$work/data/confs/wg"
inside wireguard-go -f "$ifname" >/dev/null 2>&1 &
n=0
while ! ip -n "$ns" link show "$ifname" >/dev/null 2>&1; do
    n=$((n + 1)); [ $n -gt 200 ] && { echo "wireguard-go did not start"; exit 1; }
    sleep 0.05
done
wg genkey > "$work/key"
ip netns exec "$ns" wg set "$ifname" private-key "$work/key" listen-port 51999 \
    peer "$(wg genkey | wg pubkey)" allowed-ips 10.99.0.0/24 endpoint 127.0.0.1:51998
ip -n "$ns" link set "$ifname" up
conf="$work/data/confs/wg/$ifname.conf"
: > "$conf"
printf 'name:benchshow\nstate_file:%s\nstatus:connected\ninterface:%s\nconf:%s\ntype:wg-native' \
    "$work/data/connection.benchshow" "$ifname" "$conf" > "$work/data/connection.benchshow"
inside hyperfine -N --warmup 10 --runs 200 --export-json "$work/show.json" \
    "$KESTREL show benchshow" "wg show $ifname" >/dev/null
ratio "show, interface up" "$work/show.json"
