#!/bin/bash
# Drives the bash completion of kestrel as bash does: COMP_WORDS and
# COMP_CWORD set, the completion function called, COMPREPLY compared.
# usage: completion_test.sh <completion file>
set -u
completion=$(realpath "$1")
# shellcheck source=/dev/null
source "$completion" || { echo "cannot load $completion"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export KESTREL_DATA_DIR=$work/data
mkdir -p "$KESTREL_DATA_DIR/logs" "$work/cwd"
# Completion runs where the user is: a name that ran would leave its file here.
cd "$work/cwd" || exit 1
# Two connections, one name with a blank; what is no record is not offered.
: >"$KESTREL_DATA_DIR/connection.office"
: >"$KESTREL_DATA_DIR/connection.lab two"
mkdir "$KESTREL_DATA_DIR/connection.folder"
ln -s /etc/hostname "$KESTREL_DATA_DIR/connection.link"
: >"$KESTREL_DATA_DIR/routes.office"
: >"$work/office.conf"

failures=0
fail() {
    echo "FAIL: $1"
    failures=$((failures + 1))
}

# expect_words <expected candidates, one per line> <word>... : the last word
# is the one being completed.
expect_words() {
    local expected=$1
    shift
    local -a COMPREPLY=()
    local -a COMP_WORDS=("$@")
    local COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    local COMP_LINE="${COMP_WORDS[*]}"
    local COMP_POINT=${#COMP_LINE}
    _kestrel kestrel "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | sort)
    expected=$(printf '%s\n' "$expected" | sort)
    if [[ $got != "$expected" ]]; then
        fail "'${COMP_WORDS[*]}'"
        echo "  expected: $(echo "$expected" | tr '\n' '|')"
        echo "  got:      $(echo "$got" | tr '\n' '|')"
    fi
}

# expect "<command line, the last word being completed>" <expected candidates>
expect() {
    local line=$1 expected=$2
    local -a words
    IFS=' ' read -r -a words <<<"$line"
    # A line ending in a blank completes an empty word.
    [[ $line == *' ' ]] && words+=("")
    expect_words "$expected" "${words[@]}"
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
# Connection names from the data directory, without a status check, quoted
# for the command line.
expect "kestrel show " "office${nl}lab\\ two"
expect "kestrel stop " "all${nl}office${nl}lab\\ two"
expect "kestrel start o" "office"
expect "kestrel -n " "office${nl}lab\\ two"
expect "kestrel logs -n l" "lab\\ two"
expect "kestrel list --names o" "office"
expect_words "lab\\ two" kestrel show 'lab\ t'
expect_words "lab\\ two" kestrel show "'lab t"
expect "kestrel show office " ""
# -p: only the parameters the action takes, and values after "=".
expect "kestrel start -n office -p re" "reconnect="
expect "kestrel save -p reconnect=t" "reconnect=true"
expect "kestrel start all -p " "reconnect_only=${nl}as_threads="
expect "kestrel start -n all -p re" "reconnect_only="
expect "kestrel start all -p reconnect_only=" "reconnect_only=true${nl}reconnect_only=false"
expect "kestrel list -p verify_" "verify_state="
expect "kestrel list -p f" "format="
expect "kestrel show office -p format=t" "format=table"
expect "kestrel start -n office -p w" "wait="
expect "kestrel start -n office -p wait=" ""
expect "kestrel save -p conn_type=wg-n" "conn_type=wg-native"
expect "kestrel stop -n office -p " ""
expect "kestrel logs office -p " "lines=${nl}tail="
# Where "=" breaks words, bash hands over "-p name = value".
expect_words "true${nl}false" kestrel save -p reconnect = ""
expect_words "table" kestrel list -p format = t
expect_words "=json${nl}=table" kestrel list -p format =
# Files after -cp; nothing to offer after --lines.
expect "kestrel save -cp $work/off" "$work/office.conf"
expect "kestrel logs office -l " ""

# Names that would run commands, split, or match as patterns if they were
# ever expanded: nothing runs, each comes back quoted and matched as text.
hostile=(
    'a$(touch pwned1)'
    'b`touch pwned2`'
    'c;touch pwned3'
    "d'quote\"double"
    'e with  blanks'
    'f*glob?[x]'
    $'g\nline'
    '$HOME'
)
for name in "${hostile[@]}"; do
    : >"$KESTREL_DATA_DIR/connection.$name"
done
expected=""
for name in office "lab two" "${hostile[@]}"; do
    printf -v quoted '%q' "$name"
    expected+="$quoted$nl"
done
expect "kestrel show " "${expected%"$nl"}"
printf -v quoted '%q' 'f*glob?[x]'
expect "kestrel delete f*" "$quoted"
expect "kestrel delete f" "$quoted"
expect "kestrel delete *" ""
printf -v quoted '%q' 'a$(touch pwned1)'
expect_words "$quoted" kestrel show 'a$('
printf -v quoted '%q' '$HOME'
expect_words "$quoted" kestrel show '\$'
for n in 1 2 3; do
    [[ -e $work/cwd/pwned$n ]] && fail "a connection name ran a command (pwned$n)"
done
# The file builds no candidates by expansion of the names.
grep -n -E '^[^#]*(compgen -W|eval )' "$completion" && fail "the completion expands words (compgen -W or eval)"

# An empty data directory offers no names.
KESTREL_DATA_DIR=$work/none
expect "kestrel show " ""

if ((failures)); then
    echo "$failures completion case(s) failed"
    exit 1
fi
echo "all completion cases passed"
