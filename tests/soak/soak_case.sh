# shellcheck shell=bash
# One soak run: draw a fault kind and its knobs, flash through velkor-sim, judge the outcome.
# Sourced by soak.sh, which sets VELKOR, SIM, HERE, WORK, SEED, LIMIT, CYCLE and ONLY_KINDS.
#
# The judge trusts nothing of the code under test: the flash the file must give is built by
# srec_cat (package srecord) and compared byte for byte with the simulator's dump; what reached
# the device is read from the simulator's own counters (--stats).

# Kinds and their weights (per 100 runs).
KIND_WEIGHTS=(clean:6 noisy:5 reply-loss:11 request-loss:9 mixed-loss:5 silent:3 disappear:4
    wrong-crc:4 bare-verify:3 slow-erase:5 paced:5 damaged-file:8 changed-file:5 signal:9
    if-different:6 slow-answers:4 stalled-output:4 late-replies:4)
IF_DIFFERENT_CLASSES=(boot-flash out-of-range stale-tail same)
DAMAGE_KINDS=(blank text checksum long truncated count digit)
LOSS_RATES=(0.001 0.002 0.005 0.01 0.02 0.04 0.08)
# A run whose drawn losses give every request's three tries at most this chance, all together, of
# running out must succeed: an exit 4 there means the tool did not retry as it should.
MUST_SUCCEED_BOUND=0.00001
REQUEST_TRIES=3       # erase, programming batch, verify
REQUEST_TIMEOUT_S=15  # the erase's three tries of 5 s: a slower erase cannot be waited for

# Bash reseeds $RANDOM in every subshell, so a draw inside $(...) could not be repeated from
# SOAK_SEED: every draw below sets a variable instead of printing.

# KIND: in turn with SOAK_CYCLE=1, else drawn by weight; only SOAK_KINDS when set.
draw_kind() {
    local index=$1 entry kinds=() weights=() total=0
    for entry in "${KIND_WEIGHTS[@]}"; do
        if [ -z "$ONLY_KINDS" ] || [[ " $ONLY_KINDS " == *" ${entry%%:*} "* ]]; then
            kinds+=("${entry%%:*}")
            weights+=("${entry##*:}")
            total=$((total + ${entry##*:}))
        fi
    done
    if [ "$CYCLE" = 1 ]; then
        KIND=${kinds[$(((index - 1) % ${#kinds[@]}))]}
        return
    fi
    local pick=$((RANDOM % total)) i
    for i in "${!kinds[@]}"; do
        if [ "$pick" -lt "${weights[$i]}" ]; then
            KIND=${kinds[$i]}
            return
        fi
        pick=$((pick - ${weights[$i]}))
    done
}

# PICK: one of the arguments.
pick() {
    local choices=("$@")
    PICK=${choices[$((RANDOM % ${#choices[@]}))]}
}

# RATE: a probability from LO to HI hundredths.
hundredths() {
    local value=$(($1 + RANDOM % ($2 - $1 + 1)))
    RATE=$(printf '0.%02d' "$value")
}

# PAUSE: a moment from 0 to 1.5 s (about a run's length), for sleep.
pause() {
    local ms=$((RANDOM % 1500))
    PAUSE=$(printf '%d.%03d' $((ms / 1000)) $((ms % 1000)))
}

# DROP, CORRUPT, EVERY: the loss of one way, a rate of drops, of damage, both, or half the draws
# an every-Nth drop alone: success is then certain with three tries, and a run that fails shows
# a retry gone wrong.
draw_loss() {
    DROP=0 CORRUPT=0 EVERY=0
    case $((RANDOM % 5)) in
        0) pick "${LOSS_RATES[@]}" && DROP=$PICK ;;
        1) pick "${LOSS_RATES[@]}" && CORRUPT=$PICK ;;
        2 | 3) EVERY=$((3 + RANDOM % 13)) ;;
        4)
            pick "${LOSS_RATES[@]}" && DROP=$PICK
            pick "${LOSS_RATES[@]}" && CORRUPT=$PICK
            ;;
    esac
}

# fault VALUE... : appends simulator options and their short name for the table.
add_fault() {
    local name=$1
    shift
    FAULTS+=("$@")
    NAMES+=("$name")
}

# The simulator's own count NAME from its --stats line.
stat_value() {
    grep -oE "(: |, )$1 [0-9]+" "$2" 2>/dev/null | grep -oE '[0-9]+$' | head -1
}

# Upper bound on the chance that some request of the run runs out of tries, for reply loss A
# and B (drop, corrupt), request loss C and D, every-Nth reply and request drops N and M (0:
# none), R requests.
loss_bound() {
    awk -v a="$1" -v b="$2" -v c="$3" -v d="$4" -v n="$5" -v m="$6" -v r="$7" \
        -v t="$REQUEST_TRIES" 'BEGIN {
        p = 1 - (1 - a) * (1 - b) * (1 - c) * (1 - d)
        # The tries of one request are consecutive frames in, and those that reach the device
        # get consecutive reply numbers, so each every-Nth drop (N >= 3) spoils at most one
        # try: the others must all fail by chance, and there are t-choose-k ways to pick them.
        k = (n > 0) + (m > 0)
        ways = (k == 0) ? 1 : t
        per = ways * p ^ (t - k)
        bound = r * per
        printf "%.2g", (bound > 1) ? 1 : bound
    }'
}

below() {
    awk -v x="$1" -v y="$2" 'BEGIN { exit !(x <= y) }'
}

# expected_flash HEX OUT: the 5 MiB flash HEX must leave behind, byte 0 at 0x9D000000 (physical
# 0x1D000000), built by srec_cat. Bit 31 is set on every data address, so a base of 0x1D00 and
# one of 0x9D00 reach the same bytes; data for the boot flash lies outside and is cut away.
expected_flash() {
    srec_cat '(' "$1" -Intel -crop 0x1D000000 0x1D500000 -offset 0x80000000 \
        "$1" -Intel -crop 0x9D000000 0x9D500000 ')' \
        -offset -0x9D000000 -fill 0xFF 0 0x500000 -o "$2" -Binary 2>>"$DIR/judge.err"
}

# flash_verdict HEX...: "match" when the dump equals the flash of one of the files, else how
# it differs from the first.
flash_verdict() {
    local hex expected n=0
    [ -f "$DIR/flash.bin" ] || {
        echo "no dump"
        return
    }
    for hex in "$@"; do
        n=$((n + 1))
        expected="$DIR/expected-$n.bin"
        if ! expected_flash "$hex" "$expected"; then
            echo "srec_cat refused $(basename "$hex")"
            return
        fi
        if cmp -s "$expected" "$DIR/flash.bin"; then
            echo match
            return
        fi
    done
    local differing first
    differing=$(cmp -l "$DIR/expected-1.bin" "$DIR/flash.bin" | wc -l)
    first=$(cmp "$DIR/expected-1.bin" "$DIR/flash.bin" | grep -oE 'byte [0-9]+' | grep -oE '[0-9]+')
    printf 'differs in %s bytes, first at 0x%08X\n' "$differing" $((0x9D000000 + first - 1))
}

# Starts velkor flash with ARGS in the background (SIGINT at its default, as at a terminal; a
# background job of a script would have it ignored); PID in VELKOR_PID.
start_velkor() {
    env --default-signal=INT "$@" "$VELKOR" flash "$HEX_FILE" "${TARGET[@]}" \
        "${VELKOR_EXTRA[@]}" >>"$DIR/velkor.out" 2>>"$DIR/velkor.err" &
    VELKOR_PID=$!
}

# Waits for child PID at most SECONDS, then kills it; its status, or "hang", in STATUS.
await() {
    local pid=$1 tenths=$(($2 * 10))
    while kill -0 "$pid" 2>/dev/null && [ "$tenths" -gt 0 ]; do
        sleep 0.1
        tenths=$((tenths - 1))
    done
    if kill -0 "$pid" 2>/dev/null; then
        kill -KILL "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
        STATUS=hang
        return
    fi
    wait "$pid" 2>/dev/null
    STATUS=$?
}

# Waits for VELKOR_PID at most SOAK_LIMIT seconds; its status, or "hang", in CODE.
wait_velkor() {
    await "$VELKOR_PID" "$LIMIT"
    CODE=$STATUS
}

# Waits until velkor's log holds a line that begins with TEXT ("" : at once), or velkor ended.
wait_for_log_line() {
    [ -z "$1" ] && return
    local tries=$((LIMIT * 50))
    while kill -0 "$VELKOR_PID" 2>/dev/null && [ "$tries" -gt 0 ] &&
        ! grep -q "^$1" "$DIR/velkor.out" 2>/dev/null; do
        sleep 0.02
        tries=$((tries - 1))
    done
}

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

# Stops child PID with SIGTERM; its status, or "hang" after 10 s, in STATUS.
stop_process() {
    kill -TERM "$1" 2>/dev/null
    await "$1" 10
}

sanitizer_report() {
    grep -l -E 'ERROR: (Address|Leak|Thread)Sanitizer|runtime error:|WARNING: ThreadSanitizer' \
        "$@" >/dev/null 2>&1
}

# As an operator's account would run it, when the soak runs as root: what a killed run left on
# the port must not keep an unprivileged user out.
# (Not where that account cannot reach the build, say a checkout under /root.)
UNPRIVILEGED=()
RECOVERY_ACCOUNT=$(id -un)
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null && id nobody >/dev/null 2>&1; then
    UNPRIVILEGED=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
    if "${UNPRIVILEGED[@]}" "$VELKOR" --version >/dev/null 2>&1; then
        RECOVERY_ACCOUNT=nobody
    else
        UNPRIVILEGED=()
    fi
fi

# Draws the kind's knobs into FAULTS, NAMES, VELKOR_EXTRA and the expectation: MUST ("success":
# success required; "code": one of EXPECTED_CODES; "either": success or one of them; "never":
# one of them, and a success would be false whatever the flash holds: the device never
# confirmed it),
# CLASS (the kind's sub-case, for the summary); LOSS for the loss kinds (see judge_loss).
draw_knobs() {
    case "$KIND" in
        clean) ;;
        noisy)
            if [ $((RANDOM % 2)) -eq 0 ]; then
                hundredths 5 29
                add_fault "dup" --duplicate-rate "$RATE"
            fi
            [ $((RANDOM % 2)) -eq 0 ] && add_fault "noise" --noise $((1 + RANDOM % 40))
            if [ $((RANDOM % 5)) -eq 0 ]; then
                # Longer than the version and programming waits: resends, replies that come late.
                add_fault "delay" --delay $((250 + RANDOM % 350))
            elif [ $((RANDOM % 2)) -eq 0 ] || [ ${#FAULTS[@]} -eq 0 ]; then
                add_fault "delay" --delay $((1 + RANDOM % 30))
            fi
            ;;
        reply-loss | request-loss | mixed-loss)
            local dropReply=0 corruptReply=0 dropRequest=0 corruptRequest=0 every=0 everyIn=0
            if [ "$KIND" != request-loss ]; then
                draw_loss
                dropReply=$DROP corruptReply=$CORRUPT every=$EVERY
            fi
            if [ "$KIND" != reply-loss ]; then
                draw_loss
                dropRequest=$DROP corruptRequest=$CORRUPT everyIn=$EVERY
            fi
            [ "$dropReply" != 0 ] && add_fault "drop$dropReply" --drop-rate "$dropReply"
            [ "$corruptReply" != 0 ] && add_fault "corrupt$corruptReply" --corrupt-rate "$corruptReply"
            [ "$every" != 0 ] && add_fault "drop/$every" --drop-every "$every"
            [ "$dropRequest" != 0 ] && add_fault "in-drop$dropRequest" --drop-request-rate "$dropRequest"
            [ "$everyIn" != 0 ] && add_fault "in-drop/$everyIn" --drop-request-every "$everyIn"
            [ "$corruptRequest" != 0 ] &&
                add_fault "in-corrupt$corruptRequest" --corrupt-request-rate "$corruptRequest"
            # A copied reply can stand in for the next request's answer, and cover for that
            # request being lost: with requests lost, no copies.
            if [ "$KIND" = reply-loss ] && [ $((RANDOM % 3)) -eq 0 ]; then
                hundredths 5 29
                add_fault "dup" --duplicate-rate "$RATE"
            fi
            [ $((RANDOM % 4)) -eq 0 ] && add_fault "noise" --noise $((1 + RANDOM % 40))
            [ $((RANDOM % 4)) -eq 0 ] && add_fault "delay" --delay $((1 + RANDOM % 30))
            LOSS=("$dropReply" "$corruptReply" "$dropRequest" "$corruptRequest" "$every" "$everyIn")
            ;;
        silent)
            add_fault silent --silent
            MUST=never
            EXPECTED_CODES="4"
            ;;
        disappear)
            local after=$((3 + RANDOM % 8))
            add_fault "gone@$after" --disappear-after "$after"
            MUST=either
            # The device's end goes away (a pseudo-terminal hangs up, a UDP port refuses): the
            # tool says the device was removed, at once, not after the tries.
            EXPECTED_CODES="5"
            ;;
        wrong-crc)
            add_fault wrong-crc --wrong-crc
            MUST=never
            EXPECTED_CODES="3"
            ;;
        bare-verify)
            add_fault bare-verify --bare-verify
            # A verify reply without its CRC is no answer: resent, then a time-out. Half the
            # files have the CRC that the reply's own frame CRC bytes spell (0x4084).
            CLASS=plain
            [ $((RANDOM % 2)) -eq 0 ] && CLASS=crc-0x4084
            MUST=never
            EXPECTED_CODES="4"
            ;;
        slow-erase)
            local ms
            if [ $((RANDOM % 5)) -eq 0 ]; then
                CLASS=beyond-tries
                ms=$((REQUEST_TIMEOUT_S * 1000 + 1000 + RANDOM % 1000))
                MUST=code
                EXPECTED_CODES="4"
            else
                CLASS=within-time-out
                ms=$((200 + RANDOM % 2800))
            fi
            add_fault "erase${ms}ms" --erase-ms "$ms"
            ;;
        paced)
            pick 38400 57600 115200
            CLASS=$PICK
            add_fault "baud$PICK" --baud "$PICK"
            VELKOR_EXTRA+=(--baud "$PICK")
            ;;
        damaged-file)
            pick "${DAMAGE_KINDS[@]}"
            CLASS=$PICK
            NAMES+=("file:$CLASS")
            MUST=code
            EXPECTED_CODES="2"
            ;;
        changed-file)
            CLASS=rewritten
            MUST=either
            EXPECTED_CODES="2 3 5"
            ;;
        signal)
            pick INT TERM KILL HUP
            CLASS=$PICK
            # The line of velkor's log after which it comes (a little later still), so that
            # every stage of an update is hit, whatever the machine's speed.
            pick "" "Booting device" "Device connected" "Flash Erased" "Programming..." \
                "Programming completed" "Verification successfull"
            SIGNAL_AFTER=$PICK
            local stage=${PICK%%...}
            stage=${stage// /-}
            NAMES+=("SIG$CLASS@${stage:-start}")
            # A little delay per reply stretches the programming, where a signal does most harm.
            add_fault "delay" --delay $((2 + RANDOM % 19))
            ;;
        if-different)
            # A device that holds a file, asked to take another with --if-different: it may be
            # left alone only when the two would leave the flash alike.
            pick "${IF_DIFFERENT_CLASSES[@]}"
            CLASS=$PICK
            NAMES+=("held-then:$CLASS")
            ;;
        slow-answers)
            # Each reply just inside the programming requests' 500 ms time-out: slow, never late.
            SLOW_MS=$((300 + RANDOM % 180))
            ;;
        stalled-output)
            # The trace and the log into a pipe nobody reads: the update goes on regardless, or
            # its time limit ends it.
            VELKOR_EXTRA+=(-v)
            if [ $((RANDOM % 3)) -eq 0 ]; then
                CLASS=time-limit
                add_fault "delay" --delay $((150 + RANDOM % 200))
                VELKOR_EXTRA+=(--timeout 3)
                MUST=either
                EXPECTED_CODES="5"
            else
                CLASS=reader-stalled
                add_fault "delay" --delay $((2 + RANDOM % 19))
            fi
            ;;
        late-replies)
            # The reply to request N is held back past one time-out (so N goes out again and is
            # answered), then the request after it is lost: the held reply must not stand in.
            local held=$((3 + RANDOM % 6))
            local ms=$((600 + RANDOM % 350))
            add_fault "hold$held:${ms}ms" --hold-reply "$held:$ms"
            add_fault "lose$((held + 2))" --lose-request $((held + 2))
            ;;
    esac
}

# Whether the drawn LOSS may end the run with exit 4, for a file of RECORDS records: the
# requests are the erase, the verification and at most one batch per record (a batch carries
# whole records); the version request has 30 tries and is left out.
judge_loss() {
    local bound
    bound=$(loss_bound "${LOSS[@]}" $(($1 + 2)))
    NAMES+=("p<=$bound")
    if below "$bound" "$MUST_SUCCEED_BOUND"; then
        CLASS=must-succeed
    else
        CLASS=may-fail
        MUST=either
        EXPECTED_CODES="4"
    fi
}

# One run: writes its table line to $WORK/rows/<index> and "kind class outcome" to
# $WORK/results/<index>.
run_case() {
    local index=$1
    DIR="$WORK/run-$index"
    mkdir -p "$DIR"
    chmod 755 "$DIR"
    RANDOM=$((SEED * 7919 + index))

    draw_kind "$index"
    TRANSPORT=udp
    if [ "$KIND" = paced ] || [ $((RANDOM % 4)) -eq 0 ]; then
        TRANSPORT=pty
    fi
    FAULTS=()
    NAMES=()
    VELKOR_EXTRA=()
    MUST=success
    EXPECTED_CODES=""
    CLASS=-
    LOSS=()
    draw_knobs
    local hexSeed=$((SEED * 100003 + index)) genArgs=() hexInfo
    local hex="$DIR/fw.hex"
    [ "$KIND" = damaged-file ] && genArgs+=(--damage "$CLASS")
    [ "$CLASS" = crc-0x4084 ] && genArgs+=(--crc 0x4084)
    if ! hexInfo=$(python3 "$HERE/make_soak_hex.py" "$hexSeed" "$hex" "${genArgs[@]}" 2>"$DIR/gen.err"); then
        # This file's two last bytes cannot reach that CRC: an ordinary one is still a test.
        CLASS=plain
        hexInfo=$(python3 "$HERE/make_soak_hex.py" "$hexSeed" "$hex")
    fi
    local records=${hexInfo##*records=}
    [ ${#LOSS[@]} -gt 0 ] && judge_loss "${records%% *}"
    local dataBytes=${hexInfo#bytes=}
    dataBytes=${dataBytes%% *}
    if [ "$KIND" = slow-answers ]; then
        # Kept within the soak's limit: about half of it for the batches (11 records each).
        local batches=$((${records%% *} / 11 + 6))
        local most=$((LIMIT * 500 / batches))
        [ "$SLOW_MS" -gt "$most" ] && SLOW_MS=$most
        add_fault "delay${SLOW_MS}ms" --delay "$SLOW_MS"
    fi
    [ $((RANDOM % 10)) -lt 3 ] && FAULTS+=(--start-in-bootloader)
    [ ${#NAMES[@]} -eq 0 ] && NAMES+=(-)

    local mode=(--udp 0)
    [ "$TRANSPORT" = pty ] && mode=(--pty)
    "$SIM" "${mode[@]}" --seed $((SEED * 31 + index)) "${FAULTS[@]}" --stats \
        --dump-flash "$DIR/flash.bin" >"$DIR/sim.out" 2>"$DIR/sim.err" &
    local simPid=$!
    echo "$simPid" >"$DIR/sim.pid"
    local endpoint
    if ! endpoint=$(first_line "$DIR/sim.out" 10); then
        stop_process "$simPid"
        record_run "$index" "$dataBytes" "-" 0 "CRASH (velkor-sim did not start)"
        return
    fi
    HEX_FILE=$hex
    if [ "$TRANSPORT" = pty ]; then
        TARGET=(--port "$endpoint")
    else
        TARGET=(--udp "127.0.0.1:$endpoint")
    fi

    local started ended codes
    started=$(date +%s.%N)
    case "$KIND" in
        changed-file)
            cp "$hex" "$DIR/before.hex"
            python3 "$HERE/make_soak_hex.py" $((hexSeed + 7)) "$DIR/after.hex" >/dev/null
            pause
            start_velkor
            sleep "$PAUSE"
            # Rewritten in place, in two writes: for a moment the file is cut short.
            local half=$(($(stat -c %s "$DIR/after.hex") / 2))
            {
                head -c "$half" "$DIR/after.hex"
                sleep 0.02
                tail -c +$((half + 1)) "$DIR/after.hex"
            } >"$hex"
            wait_velkor
            codes=$CODE
            ;;
        if-different)
            local held="$DIR/held.hex" extra=()
            case "$CLASS" in
                boot-flash) extra=(--extra boot:0x11) ;;
                out-of-range) extra=(--extra outside:0x11) ;;
                stale-tail) extra=(--extra tail:0x77) ;;
            esac
            python3 "$HERE/make_soak_hex.py" "$hexSeed" "$held" "${extra[@]}" >/dev/null
            if [ "$CLASS" = boot-flash ] || [ "$CLASS" = out-of-range ]; then
                extra[1]=${extra[1]%:*}:0x22
                python3 "$HERE/make_soak_hex.py" "$hexSeed" "$hex" "${extra[@]}" >/dev/null
            fi
            HEX_FILE=$held
            start_velkor
            wait_velkor
            codes=$CODE
            if [ "$CODE" != hang ]; then
                HEX_FILE=$hex
                VELKOR_EXTRA+=(--if-different)
                start_velkor
                wait_velkor
                codes="$codes/$CODE"
            fi
            ;;
        stalled-output)
            # A pipe of one page that a process holds open and never reads.
            mkfifo "$DIR/stalled"
            python3 -c 'import fcntl, os, sys, time
fd = os.open(sys.argv[1], os.O_RDONLY | os.O_NONBLOCK)
fcntl.fcntl(fd, 1031, 4096)  # F_SETPIPE_SZ
time.sleep(600)' "$DIR/stalled" &
            local readerPid=$!
            env --default-signal=INT "$VELKOR" flash "$HEX_FILE" "${TARGET[@]}" \
                "${VELKOR_EXTRA[@]}" >"$DIR/stalled" 2>&1 &
            VELKOR_PID=$!
            wait_velkor
            codes=$CODE
            kill "$readerPid" 2>/dev/null
            wait "$readerPid" 2>/dev/null
            ;;
        signal)
            start_velkor
            wait_for_log_line "$SIGNAL_AFTER"
            sleep "0.$((RANDOM % 2))$((RANDOM % 10))"
            kill -"$CLASS" "$VELKOR_PID" 2>/dev/null
            wait_velkor
            codes=$CODE
            # A signal past the run request finds the update over: velkor ends it as it is.
            [ "$CODE" = 0 ] && CLASS="$CLASS-finished" || CLASS="$CLASS-interrupted"
            if [ "$CODE" != hang ]; then
                # The recovery: the same update again, by an operator's account where possible.
                [ "$TRANSPORT" = pty ] && [ ${#UNPRIVILEGED[@]} -gt 0 ] && chmod 666 "$endpoint"
                start_velkor "${UNPRIVILEGED[@]}"
                wait_velkor
                codes="$codes/$CODE"
            fi
            ;;
        *)
            start_velkor
            wait_velkor
            codes=$CODE
            ;;
    esac
    ended=$(date +%s.%N)
    stop_process "$simPid"
    local simStatus=$STATUS
    rm -f "$DIR/sim.pid"

    local outcome
    outcome=$(judge "$codes" "$simStatus")
    record_run "$index" "$dataBytes" "$codes" "$(echo "$ended - $started" | bc)" "$outcome"
}

# judge CODES SIM_STATUS: prints the outcome of the run.
judge() {
    local codes=$1 simStatus=$2 code=${1%%/*} rerun=${1##*/}
    case "/$codes/" in
        */hang/*)
            echo HANG
            return
            ;;
    esac
    if [ "$simStatus" != 0 ] || sanitizer_report "$DIR/sim.err"; then
        echo "CRASH (velkor-sim: $simStatus)"
        return
    fi
    if sanitizer_report "$DIR/velkor.err"; then
        echo "CRASH (sanitizer report)"
        return
    fi
    local signalled=""
    if [ "$KIND" = signal ]; then
        # Interrupted: a clean stop (exit 5) or death by the signal after it.
        case "${CLASS%%-*}:$code" in
            INT:130 | INT:5 | TERM:143 | TERM:5 | KILL:137 | HUP:129 | HUP:5) signalled=1 ;;
        esac
    fi
    if [ -z "$signalled" ] && [ "$code" -gt 5 ]; then
        echo "CRASH (exit $code)"
        return
    fi
    if { [ "$KIND" = signal ] || [ "$KIND" = if-different ]; } && [ "$rerun" -gt 5 ]; then
        echo "CRASH (re-run exit $rerun)"
        return
    fi
    local partial frames erases
    partial=$(stat_value "runs on a partly programmed flash" "$DIR/sim.err")
    frames=$(stat_value frames "$DIR/sim.err")
    erases=$(stat_value erases "$DIR/sim.err")
    if [ -z "$partial" ] || [ -z "$frames" ] || [ -z "$erases" ]; then
        echo "CRASH (velkor-sim printed no statistics)"
        return
    fi
    if [ "$partial" -gt 0 ]; then
        echo "RUN-ON-PARTIAL ($partial run requests on a partly programmed flash)"
        return
    fi

    case "$KIND" in
        damaged-file)
            if [ "$code" = 0 ]; then
                echo "FALSE-SUCCESS (a damaged file was flashed)"
            elif [ "$code" != 2 ]; then
                echo "WRONG-CODE (want 2)"
            elif [ "$frames" != 0 ] || [ "$erases" != 0 ]; then
                echo "DEVICE-TOUCHED (frames $frames, erases $erases)"
            else
                echo failed-as-expected
            fi
            return
            ;;
        if-different)
            local verdict sameErases=1
            verdict=$(flash_verdict "$DIR/fw.hex")
            # A file with boot-flash data cannot be compared: it is programmed again.
            grep -qiE '^:020000041fc0' "$DIR/fw.hex" && sameErases=2
            if [ "$code" != 0 ]; then
                echo "WRONG-CODE (flash of the held file exit $code)"
            elif [ "$rerun" != 0 ]; then
                echo "WRONG-CODE (--if-different exit $rerun)"
            elif [ "$CLASS" != same ] && [ "$erases" -lt 2 ]; then
                echo "FALSE-SUCCESS (skipped, but the files differ where the device cannot vouch)"
            elif [ "$verdict" != match ]; then
                echo "FALSE-SUCCESS (flash $verdict)"
            elif [ "$CLASS" = same ] && [ "$erases" -ne "$sameErases" ]; then
                echo "WRONG-CODE (the same file: $erases erases, want $sameErases)"
            else
                echo ok
            fi
            return
            ;;
        signal)
            local verdict
            verdict=$(flash_verdict "$DIR/fw.hex")
            if [ -z "$signalled" ] && [ "$code" != 0 ]; then
                echo "WRONG-CODE (signalled run exit $code)"
            elif [ "$rerun" != 0 ]; then
                echo "NOT-RECOVERED (re-run exit $rerun)"
            elif [ "$verdict" != match ]; then
                echo "FALSE-SUCCESS (flash $verdict)"
            else
                echo recovered
            fi
            return
            ;;
    esac

    if [ "$code" = 0 ]; then
        local files=("$DIR/fw.hex")
        [ "$KIND" = changed-file ] && files=("$DIR/before.hex" "$DIR/after.hex")
        local verdict
        verdict=$(flash_verdict "${files[@]}")
        if [ "$MUST" = never ]; then
            echo "FALSE-SUCCESS (the device never confirmed the flash; flash $verdict)"
        elif [ "$verdict" != match ]; then
            echo "FALSE-SUCCESS (flash $verdict)"
        elif [ "$MUST" = code ]; then
            echo "WRONG-CODE (success; want ${EXPECTED_CODES// /|})"
        else
            echo ok
        fi
    elif [ "$MUST" != success ] && [[ " $EXPECTED_CODES " == *" $code "* ]]; then
        echo failed-as-expected
    elif [ "$MUST" = success ]; then
        echo "WRONG-CODE (want 0)"
    else
        echo "WRONG-CODE (want ${EXPECTED_CODES// /|})"
    fi
}

# record_run INDEX BYTES CODES SECONDS OUTCOME
record_run() {
    local index=$1 outcome=$5
    local detail="$KIND ${NAMES[*]}"
    [ "$CLASS" != - ] && [[ " ${NAMES[*]} " != *"$CLASS"* ]] && detail="$detail [$CLASS]"
    printf '%4d %-4s %7s %5.1f %5s  %-20s %s\n' "$index" "$TRANSPORT" "$3" "$4" "$2" \
        "${outcome%% (*}" "$detail${outcome#"${outcome%% (*}"}" >"$WORK/rows/$index"
    printf '%s %s %s\n' "$KIND" "$CLASS" "${outcome%% *}" >"$WORK/results/$index"
    echo "${3%%/*}" >"$WORK/codes/$index"
    case "$outcome" in
        ok | failed-as-expected | recovered) [ "${SOAK_KEEP:-0}" = 1 ] || rm -rf "$DIR" ;;
        *) mkdir -p "$WORK/kept" && cp -r "$DIR" "$WORK/kept/" ;;
    esac
}
