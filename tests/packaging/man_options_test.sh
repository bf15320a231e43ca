#!/usr/bin/env bash
# man_options_test.sh VELKOR PAGE
# The man page velkor(1) lists exactly the options that velkor's --help lists: every option of
# every command in its OPTIONS section, and no option there that no command takes.
set -euo pipefail
velkor=$1 page=$2

# The long and short options of a --help text, one per line.
options_of() {
    awk '/^  -/ { split($1, names, ","); for (i in names) print names[i] }' | sort -u
}
from_help=$(
    {
        "$velkor" --help
        for command in $("$velkor" --help |
            awk '/^Subcommands:/ { list = 1; next } /^[^ ]/ { list = 0 } list && NF { print $1 }'); do
            "$velkor" "$command" --help
        done
    } | options_of
)
options_section=$(MANPAGER=cat MANWIDTH=200 man -l "$page" 2>/dev/null |
    awk '/^OPTIONS/ { on = 1; next } /^[A-Z]/ { on = 0 } on')
from_page=$(grep -o -E '(^|[ ,])--?[a-z][a-z-]*' <<<"$options_section" | tr -d ' ,' | sort -u)

status=0
missing=$(comm -23 <(echo "$from_help") <(echo "$from_page"))
extra=$(comm -13 <(echo "$from_help") <(echo "$from_page"))
if [ -n "$missing" ]; then
    echo "FAIL: options of --help missing from $page: $missing"
    status=1
fi
if [ -n "$extra" ]; then
    echo "FAIL: options in $page that no --help lists: $extra"
    status=1
fi
[ "$status" -ne 0 ] || echo "$(wc -l <<<"$from_help") options, the same in --help and the man page"
exit "$status"
