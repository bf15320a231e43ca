#!/bin/sh
# make_man_page.sh OUT PROGRAM TEMPLATE VERSION
# Writes OUT, the gzipped man page of PROGRAM: the scdoc source TEMPLATE with its placeholder
# lines filled in from the program's own --help, so that the page lists exactly the options
# the program takes, in the words of its help:
#   @OPTIONS@      the options of PROGRAM --help
#   @COMMANDS@     for each subcommand that PROGRAM --help lists: its usage, summary, options
#   @EXIT_STATUS@  @ENVIRONMENT@  @EXAMPLES@   the sections of that name at the end of --help
# The program runs by its bare name, so that its usage lines read "velkor", not the path it was
# built at.
set -eu
out=$1 program=$2 template=$3 version=$4
PATH="$(dirname "$program"):$PATH"
name=$(basename "$program")

# scdoc escapes: * and _ format, so they are written \* and \_.
escape='function esc(text) { gsub(/[*_]/, "\\\\&", text); return text }'

# The options of a --help text (CLI11's or Qt's) as scdoc: each option's names in bold and its
# value's name underlined, then its description indented. The parser's notes (REQUIRED,
# Excludes:, defaults, value types) are left out; help itself is left out.
options_of() {
    awk "$escape"'
        function flush() {
            if (names != "" && names !~ /--help/)
                printf "%s%s\n\t%s\n\n", names, value, esc(text)
            names = ""; value = ""; text = ""
        }
        /^[A-Z][A-Za-z ]*:$/ { flush(); section = $0; next }
        (section == "Options:" || section == "Positionals:" || section == "Arguments:") &&
        /^  [^ ]/ {
            flush()
            line = substr($0, 3)
            split_at = match(line, /  +/)
            head = split_at ? substr(line, 1, split_at - 1) : line
            text = split_at ? substr(line, split_at + RLENGTH) : ""
            count = split(head, words, " ")
            at = 1
            for (; at <= count && (words[at] ~ /^-/ || at == 1); at++) {
                word = words[at]
                sub(/,$/, "", word)
                count_names = split(word, parts, ",")
                for (p = 1; p <= count_names; p++) {
                    if (parts[p] ~ /^-/)
                        names = names (names == "" ? "" : ", ") "*" esc(parts[p]) "*"
                    else
                        names = "_" esc(parts[p]) "_"
                }
            }
            if (at <= count && words[at] !~ /^(Excludes:|REQUIRED|Needs:|\.\.\.)$/) {
                word = words[at]
                gsub(/[<>]/, "", word)
                sub(/=.*/, "", word)
                sub(/:(FLOAT|INT|UINT|TEXT|NUMBER|SECONDS|POSITIVE|NONNEGATIVE)$/, "", word)
                if (word !~ /^(TEXT|INT|UINT|FLOAT)$/)
                    value = " _" esc(word) "_"
            }
            next
        }
        /^   +[^ ]/ && names != "" {
            line = $0
            sub(/^ +/, "", line)
            text = (text == "" ? line : text " " line)
            next
        }
        { flush() }
        END { flush() }'
}

# The section TITLE ("Exit status") at the end of a --help text as scdoc: each "  TERM  TEXT"
# line a term and its text, any other line a paragraph.
footer_section() {
    awk -v title="$1" "$escape"'
        function flush() { if (paragraph != "") printf "%s\n\n", esc(paragraph); paragraph = "" }
        $0 == title ":" { on = 1; next }
        on && /^[^ ]/ { exit }
        on && NF {
            line = $0
            sub(/^ +/, "", line)
            split_at = match(line, /  +/)
            if (split_at) {
                flush()
                printf "*%s*\n\t%s\n\n", esc(substr(line, 1, split_at - 1)),
                    esc(substr(line, split_at + RLENGTH))
            } else {
                paragraph = (paragraph == "" ? line : paragraph " " line)
            }
        }
        END { flush() }'
}

commands_of() {
    for command in $("$name" --help |
        awk '/^Subcommands:/ { list = 1; next } /^[^ ]/ { list = 0 } list && NF { print $1 }'); do
        help=$("$name" "$command" --help)
        usage=$(printf '%s\n' "$help" | sed -n 's/^Usage: //p' | sed 's/\[OPTIONS\]/[options]/')
        printf '## %s\n\n%s.\n\n' "$usage" "$(printf '%s\n' "$help" | head -n 1)"
        printf '%s\n' "$help" | options_of
    done
}

help=$("$name" --help)
section() {
    case $1 in
        @OPTIONS@) printf '%s\n' "$help" | options_of ;;
        @COMMANDS@) commands_of ;;
        @EXIT_STATUS@) printf '%s\n' "$help" | footer_section "Exit status" ;;
        @ENVIRONMENT@) printf '%s\n' "$help" | footer_section "Environment" ;;
        @EXAMPLES@) printf '%s\n' "$help" | footer_section "Examples" ;;
    esac
}

source=${out%.1.gz}.1.scd
: >"$source"
while IFS= read -r line; do
    case $line in
        @*@) section "$line" >>"$source" ;;
        *) printf '%s\n' "$line" | sed "s/@VERSION@/$version/g" >>"$source" ;;
    esac
done <"$template"
scdoc <"$source" >"${out%.gz}"
gzip -9nf "${out%.gz}"
