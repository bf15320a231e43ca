#!/usr/bin/env bash
# Completes a few velkor command lines with the installed bash completion and checks the words
# offered. Usage: completion_test.sh VELKOR COMPLETION_SCRIPT BASH_COMPLETION
# (VELKOR the built program, BASH_COMPLETION bash-completion's main script).
set -o pipefail
velkor=$(realpath "$1") completion=$2 bash_completion=$3

# bash-completion's helpers expect an interactive-like shell; they are fine with these unset.
# shellcheck disable=SC1090
source "$bash_completion"
# shellcheck disable=SC1090
source "$completion"

failures=0

# offered WORD... : the words the completion offers for the command line "velkor WORD...", the
# last word being the one completed; sorted, one per line. With LINE set, that is the command
# line as typed (bash makes "--port=" two words, "--port" and "=").
offered() {
    COMP_WORDS=("$velkor" "$@")
    COMP_CWORD=$#
    COMP_LINE=${LINE:-${COMP_WORDS[*]}}
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _velkor
    ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort
}

# expect DESCRIPTION EXPECTED ACTUAL: EXPECTED and ACTUAL are sorted word lists.
expect() {
    if [ "$2" != "$3" ]; then
        printf 'FAIL %s\n  expected: %s\n  offered:  %s\n' "$1" "$(echo $2)" "$(echo $3)"
        failures=$((failures + 1))
    fi
}

# expect_contains DESCRIPTION WORDS ACTUAL: each of WORDS is offered.
expect_contains() {
    local word
    for word in $2; do
        if ! grep -qx -- "$word" <<<"$3"; then
            printf 'FAIL %s: %s not offered (offered: %s)\n' "$1" "$word" "$(echo $3)"
            failures=$((failures + 1))
        fi
    done
}

sorted() { printf '%s\n' "$@" | sort; }

expect_contains "subcommands and options" \
    "ports image info flash verify run --help --version" "$(offered "")"
expect "a subcommand by its start" "flash" "$(offered fl)"
expect "options by their start" "--version" "$(offered --ver)"
expect_contains "the options of flash" \
    "--port --udp --hid --baud --timeout --json --quiet --trace --no-run" "$(offered flash --)"
expect "an option of info only" "--stay" "$(offered info --st)"
expect "no option of another subcommand" "" "$(offered flash --st)"
expect "a value nothing lists" "" "$(offered flash fw.hex --baud "")"

# Hex files, in either case, and folders to reach them; nothing else.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/images"
touch "$work/app.hex" "$work/BOOT.HEX" "$work/notes.txt"
expect "hex files for flash" "$(sorted BOOT.HEX app.hex images)" "$(cd "$work" && offered flash "")"
expect "hex files by their start" "app.hex" "$(cd "$work" && offered verify a)"
expect "options, not files, for run" "" "$(cd "$work" && offered run "" | grep -v -- '^-')"

# Serial ports: each one `velkor ports` lists, by its COMn name and by its path. The list is
# the machine's own; the oracle is the program's JSON report of the same list.
report=$("$velkor" ports --json)
serial=${report#*\"serial\":\[}
ports=$(grep -o -E '"(name|path)":"[^"]*"' <<<"$serial" | cut -d'"' -f4 | sort)
expect "serial ports for --port" "$ports" "$(offered flash fw.hex --port "")"
expect "serial ports for --port=" "$ports" \
    "$(LINE="$velkor flash fw.hex --port=" offered flash fw.hex --port =)"

if ((failures)); then
    echo "$failures completion check(s) failed"
    exit 1
fi
echo "all completion checks passed"
