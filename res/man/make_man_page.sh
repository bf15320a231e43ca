#!/bin/sh
# make_man_page.sh OUT PROGRAM NAME [INCLUDE...]
# Writes OUT, the gzipped man page of PROGRAM that help2man makes from its --help and
# --version, with NAME as the page's one-line summary and the sections of the help2man
# INCLUDE files. The program runs by its bare name, so that its usage lines read "velkor", not
# the path it was built at.
set -eu
out=$1 program=$2 name=$3
shift 3
for include in "$@"; do
    set -- "$@" --include="$include"
    shift
done
PATH="$(dirname "$program"):$PATH" help2man --no-info --name="$name" "$@" \
    --output="${out%.gz}" "$(basename "$program")"
gzip -9nf "${out%.gz}"
