#!/usr/bin/env bash
# Soak: N firmware updates through velkor-sim, each with a drawn fault, each judged against a
# truth that owes nothing to the code under test.
#
#   tests/soak/soak.sh BUILD_DIR N
#
# Each run writes a small hex file (make_soak_hex.py), starts velkor-sim on UDP 127.0.0.1 or a
# pseudo-terminal with the drawn fault, runs `velkor flash`, stops the simulator so that it dumps
# its flash and prints its counters, and judges. The kinds (soak_case.sh draws them):
#
#   clean          no fault                                         must succeed
#   noisy          copied, delayed replies, noise before replies     must succeed
#   reply-loss     replies dropped or corrupted (by rate, every Nth) ┐ must succeed when the
#   request-loss   requests lost or damaged on the way (rate, Nth)   ├ loss cannot plausibly
#   mixed-loss     both                                              ┘ exhaust 3 tries, else 0|4
#   silent         a device that never answers                       exit 4
#   disappear      a device that goes after N frames                 0, 4 (5 on a pty: hung up)
#   wrong-crc      verification answered with a wrong CRC            exit 3
#   bare-verify    verification answered without its CRC bytes      exit 4 (no answer)
#   slow-erase     an erase within its time-out | beyond three tries  must succeed | exit 4
#   paced          a pty paced at 38400-115200 baud, velkor alike    must succeed
#   damaged-file   a spoiled line mid-file                           exit 2, no frame, no erase
#   changed-file   the file rewritten in place during the run        0 with the flash of the
#                                                                    old or new file, or 2|3|5
#   signal         SIGINT, SIGTERM, SIGKILL or SIGHUP at a random    interrupted (5 or death by
#                  moment, then the same update again (as nobody,    the signal), then success
#                  if root)
#   if-different   a device holding one file asked for another with  0, 0; skipped only when
#                  --if-different: boot-flash, out-of-range or       the flash would be alike
#                  stale-tail differences, or the same file          (the same file)
#   slow-answers   every reply just inside its request's time-out    must succeed
#   stalled-output -v into a pipe nobody reads (with --timeout 3      must succeed (0|5 with
#                  and a slow device for the time-limit class)        --timeout), never hang
#   late-replies   one reply held past its time-out, then the next    must succeed
#                  request lost
#
# Judgement of one run (in this order):
#   HANG            a velkor run outlived SOAK_LIMIT
#   CRASH           a signal not sent by the soak, a sanitizer report, an exit code above 5,
#                   velkor-sim failing or printing no counters
#   RUN-ON-PARTIAL  the device was told to run its application while its flash was erased or
#                   not programmed to the end of the file (any run, failed or not)
#   FALSE-SUCCESS   exit 0 where the flash is not what srec_cat makes of the file (of one of the
#                   two files for changed-file), or where success was impossible
#   DEVICE-TOUCHED  a damaged file refused, but after frames reached the device
#   NOT-RECOVERED   the update after a signal did not succeed
#   WRONG-CODE      any other exit than the kind allows
#   ok, failed-as-expected, recovered
# Prints one line per run, then each kind with how its runs ended, and the totals; exits 1 when
# any run ended in a capitalised outcome.
#
# Environment: SOAK_SEED (default 1) makes the whole soak repeatable; SOAK_JOBS (default 2) runs
# that many at once; SOAK_KEEP=1 keeps the work folder; SOAK_LIMIT (default 60) bounds one velkor
# run in seconds; SOAK_KINDS="kind ..." draws only those kinds; SOAK_CYCLE=1 takes the kinds in
# turn instead of drawing them (a short soak that meets each). Needs srec_cat (package srecord).
set -uo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 BUILD_DIR N" >&2
    exit 2
fi
BUILD=$(cd "$1" && pwd) || exit 2
COUNT=$2
HERE=$(cd "$(dirname "$0")" && pwd)
SEED=${SOAK_SEED:-1}
JOBS=${SOAK_JOBS:-2}
LIMIT=${SOAK_LIMIT:-60}
ONLY_KINDS=${SOAK_KINDS:-}
CYCLE=${SOAK_CYCLE:-0}

find_program() {
    local name=$1 candidate
    for candidate in "$BUILD/cli/$name" "$BUILD/sim/$name" "$BUILD/$name"; do
        if [ -x "$candidate" ]; then
            echo "$candidate"
            return 0
        fi
    done
    echo "soak: $name is not built in $BUILD" >&2
    return 1
}
VELKOR=$(find_program velkor) || exit 2
SIM=$(find_program velkor-sim) || exit 2
if ! command -v srec_cat >/dev/null; then
    echo "soak: srec_cat builds the expected flash; install it: apt-get install srecord" >&2
    exit 2
fi

# shellcheck source=soak_case.sh
source "$HERE/soak_case.sh"
if [ -n "$ONLY_KINDS" ]; then
    for kind in $ONLY_KINDS; do
        if [[ " ${KIND_WEIGHTS[*]} " != *" $kind:"* ]]; then
            echo "soak: no kind $kind in SOAK_KINDS (kinds: ${KIND_WEIGHTS[*]%%:*})" >&2
            exit 2
        fi
    done
fi

WORK=$(mktemp -d /tmp/velkor-soak-XXXXXX)
chmod 755 "$WORK"  # a recovery run may be an unprivileged user's
cleanup() {
    # Only the simulators this script started.
    local pidfile
    for pidfile in "$WORK"/run-*/sim.pid; do
        [ -f "$pidfile" ] && kill -KILL "$(cat "$pidfile")" 2>/dev/null
    done
    [ "${SOAK_KEEP:-0}" = 1 ] || rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A sanitizer report must not pass for an ordinary exit code.
export ASAN_OPTIONS=${ASAN_OPTIONS:-exitcode=86:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:exitcode=86:print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-exitcode=86}

mkdir -p "$WORK/rows" "$WORK/codes" "$WORK/results"
soakStart=$(date +%s)
running=0
for ((i = 1; i <= COUNT; i++)); do
    # The shell's own notices of the processes the soak killed go aside; anything else is shown.
    run_case "$i" 2>>"$WORK/shell.err" &
    running=$((running + 1))
    if [ "$running" -ge "$JOBS" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait
soakEnd=$(date +%s)
grep -v -E '^[^:]*: line [0-9]+: +[0-9]+ (Killed|Terminated|Interrupt) ' "$WORK/shell.err" >&2

printf '%4s %-4s %7s %5s %5s  %-20s %s\n' run via exit secs bytes outcome "kind, faults (why)"
for ((i = 1; i <= COUNT; i++)); do
    if [ -f "$WORK/rows/$i" ]; then
        cat "$WORK/rows/$i"
    else
        printf '%4d  (no result)\n' "$i"
    fi
done

results() { cat "$WORK"/results/* 2>/dev/null; }
# "outcome n, outcome n" for the results whose kind (and class, when given) match.
ended_as() {
    results | awk -v k="$1" -v c="${2:-}" '$1 == k && (c == "" || $2 == c) { print $3 }' |
        sort | uniq -c | awk '{ printf "%s%s %d", sep, $2, $1; sep = ", " }'
}
echo
echo "by kind (drawn: how they ended):"
for entry in "${KIND_WEIGHTS[@]}"; do
    kind=${entry%%:*}
    drawn=$(results | awk -v k="$kind" '$1 == k' | wc -l)
    [ "$drawn" -eq 0 ] && continue
    printf '  %-13s %3d: %s\n' "$kind" "$drawn" "$(ended_as "$kind")"
    for class in $(results | awk -v k="$kind" '$1 == k && $2 != "-" { print $2 }' | sort -u); do
        printf '      %-17s %3d: %s\n' "$class" \
            "$(results | awk -v k="$kind" -v c="$class" '$1 == k && $2 == c' | wc -l)" \
            "$(ended_as "$kind" "$class")"
    done
done

count_of() { results | awk -v o="$1" '$3 == o' | wc -l; }
ok=$(count_of ok)
expected=$(count_of failed-as-expected)
recovered=$(count_of recovered)
bad=0
summary=""
for outcome in FALSE-SUCCESS HANG CRASH RUN-ON-PARTIAL DEVICE-TOUCHED NOT-RECOVERED WRONG-CODE; do
    n=$(count_of "$outcome")
    bad=$((bad + n))
    summary="$summary, $outcome $n"
done
missing=$((COUNT - $(results | wc -l)))
echo
echo "exit codes (first run): $(cat "$WORK"/codes/* 2>/dev/null | sort -n | uniq -c | awk '{printf "%s x%s  ", $2, $1}')"
echo "runs $COUNT in $((soakEnd - soakStart)) s (seed $SEED, $JOBS at once): ok $ok, failed as expected $expected, recovered after a signal $recovered (recovery runs as $RECOVERY_ACCOUNT)"
echo "bad: ${summary#, }, no result $missing"
if [ $((bad + missing)) -gt 0 ]; then
    if [ -d "$WORK/kept" ]; then
        kept=/tmp/velkor-soak-failures-$$
        cp -r "$WORK/kept" "$kept"
        echo "the failing runs' files are in $kept"
    fi
    exit 1
fi
exit 0
