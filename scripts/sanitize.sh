#!/bin/sh
# `make sanitize`: the unit tests built with AddressSanitizer and
# UndefinedBehaviorSanitizer (in build-asan), then the tests of the threaded
# parts built with ThreadSanitizer (in build-tsan). Any sanitizer report
# fails the test that caused it, and with it the run.
#   scripts/sanitize.sh [asan|tsan]     (default: both)
set -eu
JOBS=${JOBS:-2}
cd "$(dirname "$0")/.."
WHICH=${1:-all}

# Unit test programs (every test folder but the end-to-end and lab ones).
UNIT_LABELS="files config logutil os_utils wireguard client net routing_agent runtime api cli"
# The parts that run threads: signals, periodic workers, supervision,
# route polling, logging from several threads, thread runtimes.
THREAD_LABELS="os_utils logutil routing_agent runtime api library"

targets_of() { # labels
    for label in $1; do
        if [ "$label" = library ]; then echo kestrel_library_use; else echo "${label}_tests"; fi
    done
}

regex_of() { # labels
    printf '^(%s)$' "$(echo $1 | tr ' ' '|')"
}

check() { # build dir, sanitizer, optimisation, labels
    dir=$1
    sanitizer=$2
    optimize=$3
    labels=$4
    echo "sanitize: $sanitizer build in $dir"
    # -g1 gives file:line in reports at little build cost.
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="$optimize -g1" \
        -DKESTREL_SANITIZE="$sanitizer" >/dev/null
    # shellcheck disable=SC2046
    cmake --build "$dir" -j "$JOBS" --target kestrel kestrel-test-controller $(targets_of "$labels") \
        -- --no-print-directory
    (cd "$dir" && ctest --output-on-failure -j "$JOBS" -L "$(regex_of "$labels")")
}

export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export ASAN_OPTIONS="abort_on_error=0:detect_leaks=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

# AddressSanitizer and UndefinedBehaviorSanitizer check unoptimised code as
# well as optimised, and it builds in two thirds of the time. ThreadSanitizer
# keeps -O1: it builds little slower than -O0 and the threaded tests run
# faster.
case "$WHICH" in
all | asan) check build-asan address -O0 "$UNIT_LABELS" ;;
esac
case "$WHICH" in
all | tsan) check build-tsan thread -O1 "$THREAD_LABELS" ;;
esac
