#!/bin/sh
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer (in a build folder of their own) and runs each
# over its seed corpus for the given number of seconds.
#   scripts/fuzz.sh [seconds per target]     (default 5: the brief run of `make test`)
# Without clang or its libFuzzer runtime the step is skipped with a notice.
# New inputs go to <build>/corpus/<target>, findings to <build>/findings/.
set -eu
SECONDS_PER_TARGET=${1:-5}
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
JOBS=${JOBS:-2}
CC=${FUZZ_CC:-clang}
CXX=${FUZZ_CXX:-clang++}
SRC=$(cd "$(dirname "$0")/.." && pwd)
cd "$SRC"

skip() {
    echo "fuzz: SKIPPED: $1"
    exit 0
}
command -v "$CXX" >/dev/null 2>&1 || skip "$CXX not found (install clang and its libFuzzer runtime to run the fuzz targets)"
probe=$(mktemp -d /tmp/kestrel-fuzz-probe-XXXXXX)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe/p.cc"
"$CXX" -fsanitize=fuzzer,address,undefined "$probe/p.cc" -o "$probe/p" >/dev/null 2>&1 ||
    skip "$CXX cannot link with -fsanitize=fuzzer (the libFuzzer runtime, e.g. libclang-rt-dev, is missing)"

# -O1 -g1: file:line in reports, quicker to build than -O2 -g.
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g1" -DCMAKE_C_COMPILER="$CC" \
    -DCMAKE_CXX_COMPILER="$CXX" -DKESTREL_FUZZ=ON -DKESTREL_TESTS=OFF >/dev/null
cmake --build "$BUILD_DIR" -j "$JOBS" --target fuzzers -- --no-print-directory

mkdir -p "$BUILD_DIR/findings"
failed=""
for seeds in fuzz/corpus/*/; do
    name=$(basename "$seeds")
    work="$BUILD_DIR/corpus/$name"
    log="$BUILD_DIR/fuzz-$name.log"
    mkdir -p "$work"
    if "$BUILD_DIR/fuzz/fuzz_$name" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
        -artifact_prefix="$BUILD_DIR/findings/$name-" "$work" "$seeds" >"$log" 2>&1; then
        runs=$(grep -o 'Done [0-9]* runs' "$log" | tail -1 || true)
        echo "fuzz: $name: ok (${runs:-done})"
    else
        echo "fuzz: $name: FAILED, see $log"
        tail -n 40 "$log"
        failed="$failed $name"
    fi
done
[ -z "$failed" ] || { echo "fuzz: failures in:$failed"; exit 1; }
