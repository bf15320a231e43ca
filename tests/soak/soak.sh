#!/usr/bin/env bash
# Soak: N firmware updates through velkor-sim with random faults, each judged against the truth.
#
#   tests/soak/soak.sh BUILD_DIR N
#
# Each run generates a small hex file (make_soak_hex.py), starts velkor-sim on UDP 127.0.0.1
# (every eighth run on a pseudo-terminal) with a random mix of faults (dropped, delayed,
# corrupted and duplicated replies, noise before replies; now and then a silent device, one that
# disappears mid-run or one that answers verification with a wrong CRC), flashes the file with
# `velkor flash` under `timeout`, stops the simulator so that it dumps its flash, and compares
# the dump with the file's image (soak_check).
#
# Judgement of one run:
#   exit 0 with a matching flash and no wrong-CRC fault     ok
#   exit 0 otherwise                                        FALSE-SUCCESS
#   killed by `timeout`                                     HANG
#   a signal, a sanitizer report, an exit code above 5      CRASH
#   exit 3 with the wrong-CRC fault, exit 4 with a silent
#   or vanished device or with replies being dropped,
#   exit 5 when the pseudo-terminal of a vanished device
#   hung up (the device was removed)                        failed-as-expected
#   any other exit                                          WRONG-CODE
# Prints one line per run, then the counts; exits 1 when any run was a false success, a hang,
# a crash or a wrong code.
#
# Environment: SOAK_SEED (default 1) makes the whole soak repeatable; SOAK_JOBS (default 2)
# runs that many at once; SOAK_KEEP=1 keeps the work folder; SOAK_LIMIT (default 60) is the
# `timeout` of one velkor run in seconds.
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

find_program() {
    local name=$1 candidate
    for candidate in "$BUILD/cli/$name" "$BUILD/sim/$name" "$BUILD/tests/soak/$name" "$BUILD/$name"; do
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
CHECK=$(find_program soak_check) || exit 2

WORK=$(mktemp -d /tmp/velkor-soak-XXXXXX)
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

# Waits until FILE has a first line, at most SECONDS; prints it.
first_line() {
    local file=$1 tenths=$(($2 * 10))
    while [ "$tenths" -gt 0 ]; do
        if [ -s "$file" ] && [ "$(wc -l <"$file")" -ge 1 ]; then
            head -1 "$file"
            return 0
        fi
        sleep 0.1
        tenths=$((tenths - 1))
    done
    return 1
}

# Stops process PID (a child of this shell) with SIGTERM and waits for it, at most 10 s, then
# kills it. Leaves its exit status, or "hung", in STOP_STATUS.
stop_process() {
    local pid=$1 tenths=100
    kill -TERM "$pid" 2>/dev/null
    while kill -0 "$pid" 2>/dev/null && [ "$tenths" -gt 0 ]; do
        sleep 0.1
        tenths=$((tenths - 1))
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
        STOP_STATUS=hung
        return
    fi
    wait "$pid" 2>/dev/null
    STOP_STATUS=$?
}

sanitizer_report() {
    grep -l -E 'ERROR: (Address|Leak|Thread)Sanitizer|runtime error:|WARNING: ThreadSanitizer' \
        "$@" >/dev/null 2>&1
}

# One run: writes its table line to $WORK/rows/<index>.
run_case() {
    local index=$1
    local dir="$WORK/run-$index"
    mkdir -p "$dir"
    RANDOM=$((SEED * 7919 + index))

    local transport=udp
    [ $((index % 8)) -eq 7 ] && transport=pty

    local faults=() names=() terminal=none lossy=0
    local pick=$((RANDOM % 100))
    if [ "$pick" -lt 5 ]; then
        terminal=silent
        faults+=(--silent)
    elif [ "$pick" -lt 13 ]; then
        terminal=disappear
        local after=$((3 + RANDOM % 8))
        faults+=(--disappear-after "$after")
        names+=("gone@$after")
    elif [ "$pick" -lt 23 ]; then
        terminal=wrongcrc
        faults+=(--wrong-crc)
    fi
    [ "$terminal" = silent ] && names+=(silent)
    [ "$terminal" = wrongcrc ] && names+=(wrong-crc)
    if [ $((RANDOM % 4)) -eq 0 ]; then
        local rate
        rate=$(printf '0.%02d' $((1 + RANDOM % 5)))
        faults+=(--drop-rate "$rate")
        names+=("drop$rate")
        lossy=1
    fi
    if [ $((RANDOM % 10)) -eq 0 ]; then
        local every=$((6 + RANDOM % 10))
        faults+=(--drop-every "$every")
        names+=("drop/$every")
        lossy=1
    fi
    if [ $((RANDOM % 4)) -eq 0 ]; then
        local rate
        rate=$(printf '0.%02d' $((1 + RANDOM % 5)))
        faults+=(--corrupt-rate "$rate")
        names+=("corrupt$rate")
        lossy=1
    fi
    if [ $((RANDOM % 4)) -eq 0 ]; then
        local rate
        rate=$(printf '0.%02d' $((5 + RANDOM % 25)))
        faults+=(--duplicate-rate "$rate")
        names+=("dup$rate")
    fi
    if [ $((RANDOM % 4)) -eq 0 ]; then
        local noise=$((1 + RANDOM % 40))
        faults+=(--noise "$noise")
        names+=("noise$noise")
    fi
    local slow=$((RANDOM % 100))
    if [ "$slow" -lt 3 ]; then
        # Longer than the version and programming waits: resends, and replies that come late.
        local delay=$((250 + RANDOM % 350))
        faults+=(--delay "$delay")
        names+=("delay$delay")
    elif [ "$slow" -lt 20 ]; then
        local delay=$((1 + RANDOM % 30))
        faults+=(--delay "$delay")
        names+=("delay$delay")
    fi
    if [ $((RANDOM % 10)) -lt 3 ]; then
        faults+=(--start-in-bootloader)
    fi
    [ ${#names[@]} -eq 0 ] && names+=(-)

    local hexInfo
    hexInfo=$(python3 "$HERE/make_soak_hex.py" $((SEED * 100003 + index)) "$dir/fw.hex")
    local dataBytes=${hexInfo#bytes=}
    dataBytes=${dataBytes%% *}

    local mode=(--udp 0)
    [ "$transport" = pty ] && mode=(--pty)
    "$SIM" "${mode[@]}" --seed $((SEED * 31 + index)) "${faults[@]}" \
        --dump-flash "$dir/flash.bin" >"$dir/sim.out" 2>"$dir/sim.err" &
    local simPid=$!
    echo "$simPid" >"$dir/sim.pid"
    local endpoint target=()
    if ! endpoint=$(first_line "$dir/sim.out" 10); then
        stop_process "$simPid"
        printf '%4d %-4s %-44s %6s %5s %6s  %s\n' "$index" "$transport" "${names[*]}" \
            "$dataBytes" "-" "-" "CRASH (velkor-sim did not start)" >"$WORK/rows/$index"
        return
    fi
    if [ "$transport" = pty ]; then
        target=(--port "$endpoint")
    else
        target=(--udp "127.0.0.1:$endpoint")
    fi

    local started ended code
    started=$(date +%s.%N)
    timeout -k 5 "$LIMIT" "$VELKOR" flash "$dir/fw.hex" "${target[@]}" \
        >"$dir/velkor.out" 2>"$dir/velkor.err"
    code=$?
    ended=$(date +%s.%N)
    stop_process "$simPid"
    local simStatus=$STOP_STATUS
    rm -f "$dir/sim.pid"

    local flash=none
    if [ -f "$dir/flash.bin" ]; then
        if "$CHECK" "$dir/flash.bin" "$dir/fw.hex" >"$dir/check.out" 2>&1; then
            flash=match
        else
            flash=differs
        fi
    fi

    local outcome
    if [ "$code" -eq 124 ] || [ "$code" -eq 137 ]; then
        outcome=HANG
    elif [ "$code" -gt 5 ] || sanitizer_report "$dir/velkor.err"; then
        outcome="CRASH (exit $code)"
    elif [ "$simStatus" != 0 ] || sanitizer_report "$dir/sim.err"; then
        outcome="CRASH (velkor-sim: $simStatus)"
    elif [ "$code" -eq 0 ]; then
        if [ "$flash" = match ] && [ "$terminal" != wrongcrc ] && [ "$terminal" != silent ]; then
            outcome=ok
        else
            outcome="FALSE-SUCCESS (flash $flash)"
        fi
    elif [ "$code" -eq 3 ] && [ "$terminal" = wrongcrc ]; then
        outcome=failed-as-expected
    elif [ "$code" -eq 4 ] &&
        { [ "$terminal" = silent ] || [ "$terminal" = disappear ] || [ "$lossy" = 1 ]; }; then
        outcome=failed-as-expected
    elif [ "$code" -eq 5 ] && [ "$terminal" = disappear ] && [ "$transport" = pty ]; then
        outcome=failed-as-expected  # the line hung up: the device was removed
    else
        outcome=WRONG-CODE
    fi
    local seconds
    seconds=$(echo "$ended - $started" | bc)
    printf '%4d %-4s %-44s %6s %5s %6.1f  %s\n' "$index" "$transport" "${names[*]}" "$dataBytes" \
        "$code" "$seconds" "$outcome" >"$WORK/rows/$index"
    echo "$code" >"$WORK/codes/$index"
    case "$outcome" in
        ok | failed-as-expected) [ "${SOAK_KEEP:-0}" = 1 ] || rm -rf "$dir" ;;
        *) mkdir -p "$WORK/kept" && cp -r "$dir" "$WORK/kept/" ;;
    esac
}

mkdir -p "$WORK/rows" "$WORK/codes"
soakStart=$(date +%s)
running=0
for ((i = 1; i <= COUNT; i++)); do
    run_case "$i" &
    running=$((running + 1))
    if [ "$running" -ge "$JOBS" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait
soakEnd=$(date +%s)

printf '%4s %-4s %-44s %6s %5s %6s  %s\n' run via faults bytes exit secs outcome
for ((i = 1; i <= COUNT; i++)); do
    if [ -f "$WORK/rows/$i" ]; then
        cat "$WORK/rows/$i"
    else
        printf '%4d  (no result)\n' "$i"
    fi
done
rows() { cat "$WORK"/rows/* 2>/dev/null; }
count_of() { rows | grep -c -- "$1"; }
ok=$(count_of ' ok$')
expected=$(count_of 'failed-as-expected')
falseSuccess=$(count_of 'FALSE-SUCCESS')
hangs=$(count_of 'HANG')
crashes=$(count_of 'CRASH')
wrongCode=$(count_of 'WRONG-CODE')
missing=$((COUNT - $(rows | wc -l)))
echo
echo "exit codes: $(cat "$WORK"/codes/* 2>/dev/null | sort -n | uniq -c | awk '{printf "%s x%s  ", $2, $1}')"
echo "runs $COUNT in $((soakEnd - soakStart)) s (seed $SEED, $JOBS at once): ok $ok, failed as expected $expected"
echo "false successes $falseSuccess, hangs $hangs, crashes $crashes, wrong codes $wrongCode, no result $missing"
if [ $((falseSuccess + hangs + crashes + wrongCode + missing)) -gt 0 ]; then
    if [ -d "$WORK/kept" ]; then
        kept=/tmp/velkor-soak-failures-$$
        cp -r "$WORK/kept" "$kept"
        echo "the failing runs' files are in $kept"
    fi
    exit 1
fi
exit 0
