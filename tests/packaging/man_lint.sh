#!/bin/sh
# Lints the man page (groff with all warnings; mandoc -T lint as well where
# it is installed) and checks that it names every action and long option
# of the program.
# usage: man_lint.sh <man page> <program>
set -u
page=$1
program=$2
status=0
if ! command -v groff >/dev/null 2>&1; then
    echo "SKIP: groff not found (package groff-base): the man page is not linted"
    exit 77
fi
out=$(groff -ww -z -man "$page" 2>&1)
if [ -n "$out" ]; then
    echo "FAIL: groff -ww -man warns:"
    printf '%s\n' "$out"
    status=1
fi
if command -v mandoc >/dev/null 2>&1; then
    # Style notes aside, mandoc's warnings and errors count.
    out=$(mandoc -T lint -W warning "$page" 2>&1)
    if [ -n "$out" ]; then
        echo "FAIL: mandoc -T lint:"
        printf '%s\n' "$out"
        status=1
    fi
else
    echo "note: mandoc not installed, linted with groff only"
fi
# The page as a reader sees it, hyphens plain.
text=$(groff -man -T utf8 -P -cbou "$page" 2>/dev/null | sed 's/‐/-/g; s/−/-/g')
for action in inspect start save run logs set-ownership stop delete list show interface-down; do
    printf '%s\n' "$text" | grep -q -- "$action" || { echo "FAIL: the page does not name the action $action"; status=1; }
done
for option in $("$program" --help | grep -o -- '--[a-z][a-z-]*' | sort -u); do
    printf '%s\n' "$text" | grep -q -- "$option" || { echo "FAIL: the page does not name the option $option"; status=1; }
done
[ $status -eq 0 ] && echo "man page ok"
exit $status
