#!/bin/bash
# Drives the bash completion of kestrel as bash does: COMP_WORDS and
# COMP_CWORD set, the completion function called, COMPREPLY compared.
# usage: completion_test.sh <completion file>
set -u
completion=$1
# shellcheck source=/dev/null
source "$completion" || { echo "cannot load $completion"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export KESTREL_DATA_DIR=$work/data
mkdir -p "$KESTREL_DATA_DIR/logs"
# Two connections, one name with a blank; what is no record is not offered.
: >"$KESTREL_DATA_DIR/connection.office"
: >"$KESTREL_DATA_DIR/connection.lab two"
mkdir "$KESTREL_DATA_DIR/connection.folder"
ln -s /etc/hostname "$KESTREL_DATA_DIR/connection.link"
: >"$KESTREL_DATA_DIR/routes.office"
: >"$work/office.conf"

failures=0
# expect "<command line, the last word being completed>" <expected candidates, sorted, one per line>
expect() {
    local line=$1 expected=$2
    local -a COMPREPLY=()
    IFS=' ' read -r -a COMP_WORDS <<<"$line"
    # A line ending in a blank completes an empty word.
    [[ $line == *' ' ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    _kestrel kestrel "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
    expected=$(printf '%s\n' "$expected" | sort)
    if [[ $got != "$expected" ]]; then
        echo "FAIL: '$line'"
        echo "  expected: $(echo "$expected" | tr '\n' '|')"
        echo "  got:      $(echo "$got" | tr '\n' '|')"
        failures=$((failures + 1))
    fi
}

nl=$'\n'
# Actions: first word, and after options with their values.
expect "kestrel " "inspect${nl}start${nl}save${nl}run${nl}logs${nl}set-ownership${nl}stop${nl}delete${nl}list${nl}show${nl}interface-down"
expect "kestrel s" "start${nl}save${nl}stop${nl}set-ownership${nl}show"
expect "kestrel --log-level DEBUG st" "start${nl}stop"
expect "kestrel -n office de" "delete"
# Options.
expect "kestrel start --n" "--name${nl}--names"
expect "kestrel -V" "-V"
expect "kestrel --ver" "--version"
expect "kestrel --log-level W" "WARNING"
expect "kestrel save -t wg-" "wg-tarnwick${nl}wg-native"
# Connection names from the data directory, without a status check.
expect "kestrel show " "office${nl}lab two"
expect "kestrel stop " "all${nl}office${nl}lab two"
expect "kestrel start o" "office"
expect "kestrel -n " "office${nl}lab two"
expect "kestrel logs -n l" "lab two"
expect "kestrel list --names o" "office"
# -p parameter names and boolean values.
expect "kestrel start -n office -p re" "reconnect=${nl}reconnect_only="
expect "kestrel save -p reconnect=t" "reconnect=true"
expect "kestrel start all -p reconnect_only=" "reconnect_only=true${nl}reconnect_only=false"
expect "kestrel list -p verify_" "verify_state=${nl}verify_up="
expect "kestrel list -p f" "format="
expect "kestrel show office -p format=t" "format=table"
expect "kestrel start -n office -p w" "wait="
# Files after -cp; nothing to offer after --lines.
expect "kestrel save -cp $work/off" "$work/office.conf"
expect "kestrel logs office -l " ""

# An empty data directory offers no names.
KESTREL_DATA_DIR=$work/none
expect "kestrel show " ""

if ((failures)); then
    echo "$failures completion case(s) failed"
    exit 1
fi
echo "all completion cases passed"
