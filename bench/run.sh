#!/bin/sh
# Benchmarks of the command line, timed by hyperfine (medians printed).
#   bench/run.sh [path/to/kestrel]
# Needs root for the status benchmarks (status_bench.sh: a network namespace
# of their own) and the runtime's; those parts are skipped otherwise.
set -eu
KESTREL=$(realpath "${1:-build/kestrel}")
work=$(mktemp -d /tmp/kestrel-bench-XXXXXX)
cleanup() {
    rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work"
export KESTREL_DATA_DIR="$work/data"
export KESTREL_STATE_DIR="$work/state"
export KESTREL_WG_DIR=local

median() { # name, json file
    python3 -c 'import json,sys; r=json.load(open(sys.argv[2]))["results"][0]; print("%-44s median %7.2f ms  (mean %.2f ms, %d runs)" % (sys.argv[1], r["median"]*1000, r["mean"]*1000, len(r["times"])))' "$1" "$2"
}

ratio() { # label, json file (two results: ours first, the floor second)
    python3 -c 'import json,sys; r=json.load(open(sys.argv[2]))["results"]; a,b=r[0]["median"],r[1]["median"]; print("%-44s median %7.2f ms, floor %7.2f ms, ratio %.2f" % (sys.argv[1], a*1000, b*1000, a/b))' "$1" "$2"
}
peak_kib() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1; }

# 1. --help beside /bin/true, side by side in one run
hyperfine -N --warmup 20 --runs 300 --export-json "$work/help.json" "$KESTREL --help" /bin/true >/dev/null
ratio "kestrel --help vs /bin/true" "$work/help.json"
echo "kestrel --help                               peak memory $(peak_kib "$KESTREL" --help) KiB"
echo "kestrel --help maps libcurl: $(LD_DEBUG=files "$KESTREL" --help 2>&1 >/dev/null | grep -c 'libcurl' || true) load(s)"

# 2. list over 1,000 saved connections, without the status check
mkdir -p "$KESTREL_DATA_DIR/logs" "$KESTREL_DATA_DIR/confs/wg"
i=0
while [ $i -lt 1000 ]; do
    f="$KESTREL_DATA_DIR/connection.conn$i"
    printf 'name:conn%s\nlog_file:%s/logs/connection.conn%s.log\nroutes_file:%s/routes.conn%s\ncreated:2026-12-15 10:00:00\nstate_file:%s\nstatus:disconnected\ninterface:wg%s\nconf:%s/confs/wg/wg%s.conf\noverlay_ip:100.64.%s.%s\nendpoint:203.0.113.9\ntype:wg-tarnwick' \
        $i "$KESTREL_DATA_DIR" $i "$KESTREL_DATA_DIR" $i "$f" $i "$KESTREL_DATA_DIR" $i $((i / 250)) $((i % 250 + 1)) > "$f"
    i=$((i + 1))
done
read_files="$(dirname "$KESTREL")/bench/kestrel_read_files"
if [ -x "$read_files" ]; then
    hyperfine -N --warmup 5 --runs 50 --export-json "$work/list.json" \
        "$KESTREL list -p verify_state=false" "$read_files $KESTREL_DATA_DIR" >/dev/null
    ratio "list -p verify_state=false (1,000) vs C" "$work/list.json"
    echo "C program reading the same files             peak memory $(peak_kib "$read_files" "$KESTREL_DATA_DIR") KiB"
else
    hyperfine -N --warmup 5 --runs 50 --export-json "$work/list.json" \
        "$KESTREL list -p verify_state=false" >/dev/null
    median "kestrel list (1,000 connections)" "$work/list.json"
fi
echo "kestrel list (1,000 connections)             peak memory $(peak_kib "$KESTREL" list -p verify_state=false) KiB"

# 2a. plain list (with the status check) over the same 1,000 connections,
# whose interfaces do not exist: its time and the processes it starts
# (counted by strace; the same for 10 and for 1,000 records).
hyperfine -N --warmup 2 --runs 10 --export-json "$work/plain.json" "$KESTREL list" >/dev/null
median "kestrel list, status checked (1,000)" "$work/plain.json"
if command -v strace >/dev/null 2>&1; then
    children() { strace -f -qq -e trace=execve -o "$work/trace" "$KESTREL" list >/dev/null 2>&1; grep -c 'execve(' "$work/trace" | awk '{print $1 - 1}'; }
    echo "kestrel list, status checked (1,000)         child processes $(children)"
    mkdir -p "$work/few"
    for f in "$KESTREL_DATA_DIR"/connection.conn1 "$KESTREL_DATA_DIR"/connection.conn2*; do
        [ -e "$f" ] || continue
        n=$(ls "$work/few" | wc -l); [ "$n" -ge 10 ] && break
        cp "$f" "$work/few/"
    done
    few=$(KESTREL_DATA_DIR="$work/few" sh -c 'strace -f -qq -e trace=execve -o "$0/trace" "$1" list >/dev/null 2>&1; grep -c "execve(" "$0/trace"' "$work" "$KESTREL")
    echo "kestrel list, status checked (10)            child processes $((few - 1))"
fi

# 2b. show of one data file just under the 1 MB limit, made of 60,000 keys:
# reading must stay linear in the number of keys.
wide="$KESTREL_DATA_DIR/connection.wide"
awk 'BEGIN { printf "name:wide\nstatus:disconnected"; for (i = 0; i < 60000; i++) printf "\nk%d:v", i }' > "$wide"
hyperfine -N --warmup 3 --runs 20 --export-json "$work/wide.json" \
    "$KESTREL show wide -p verify_state=false" >/dev/null
median "kestrel show (one record of 60,000 keys)" "$work/wide.json"
rm -f "$wide"

# 3. The status check of `list` and `show` beside their floors (root and
#    the lab's tools needed).
"$(dirname "$0")/status_bench.sh" "$KESTREL"

# 4. A running runtime: start-to-connected beside its floor, memory and idle
#    CPU over 60 seconds of an up connection (root and the lab tools needed).
runtime_bench="$(dirname "$KESTREL")/bench/kestrel_runtime_bench"
if [ -x "$runtime_bench" ]; then
    "$runtime_bench" "$KESTREL" --seconds 60 --rounds 3
else
    echo "runtime benchmarks skipped ($runtime_bench not built)"
fi

# 5. Many connections at once and a long sleep (root and the lab tools
#    needed; about 6 minutes).
scale_bench="$(dirname "$KESTREL")/bench/kestrel_scale_bench"
if [ -x "$scale_bench" ]; then
    "$scale_bench" "$KESTREL" --tunnels 25 --sleep 150
else
    echo "scale benchmarks skipped ($scale_bench not built)"
fi
