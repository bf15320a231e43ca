#!/bin/sh
# velkor_commands.sh OUT VELKOR
# Writes OUT, a help2man include file with the COMMANDS section of velkor(1): for each
# subcommand that `velkor --help` lists, its usage line, summary and options, formatted by
# help2man from `velkor SUBCOMMAND --help`.
set -eu
out=$1 program=$2
PATH="$(dirname "$program"):$PATH"
velkor=$(basename "$program")

# help2man's page of one subcommand from its DESCRIPTION on, without the section headings, the
# -h/--help entry and the closing paragraph (the exit codes, which the main page gives once).
body_of_page='
    !body { body = ($0 == ".SH DESCRIPTION"); next }
    /^\.S[HS] / { next }
    /^\.(TP|PP)$/ { flush(); block = $0; next }
    { block = (block == "" ? $0 : block "\n" $0) }
    END { flush() }
    function flush(  lines) {
        split(block, lines, "\n")
        if (block != "" && lines[1] != ".PP" && !(lines[1] == ".TP" && lines[2] ~ /\\-\\-help/))
            print block
        block = ""
    }'

{
    echo "[COMMANDS]"
    for command in $("$velkor" --help |
        awk '/^Subcommands:/ { list = 1; next } /^[^ ]/ { list = 0 } list && NF { print $1 }'); do
        echo ".SS \"$("$velkor" "$command" --help | sed -n 's/^Usage: //p')\""
        help2man --no-info --version-string="$command" "$velkor $command" | awk "$body_of_page"
    done
} >"$out.tmp"
mv "$out.tmp" "$out"
