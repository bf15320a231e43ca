#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build for SECONDS each, on a copy of its seed corpus.
#
#   fuzz/run_fuzz.sh BUILD_DIR SECONDS [TARGET...]
#
# BUILD_DIR was configured with -DVELKOR_BUILD_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++. The corpus
# grows in fuzz/corpus-work/<target>/ (not kept in git); crash, leak and timeout inputs land in
# fuzz/corpus-work/<target>-artifacts/. FUZZ_JOBS (default 1, at most 2) targets run at once,
# each at low priority. Prints per target the executions, the coverage and the corpus size, and
# exits non-zero when a target found something.
set -uo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 BUILD_DIR SECONDS [TARGET...]" >&2
    exit 1
fi
BUILD=$(cd "$1" && pwd)
SECONDS_EACH=$2
shift 2
HERE=$(cd "$(dirname "$0")" && pwd)
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
    TARGETS=(fuzz_frame_decoder fuzz_hex_source fuzz_session_reply fuzz_sent_is_verified)
fi
JOBS=${FUZZ_JOBS:-1}
[ "$JOBS" -gt 2 ] && JOBS=2
WORK="$HERE/corpus-work"
mkdir -p "$WORK"

run_one() {
    local target=$1
    local binary="$BUILD/fuzz/$target"
    local corpus="$WORK/$target"
    local artifacts="$WORK/$target-artifacts"
    local log="$WORK/$target.log"
    if [ ! -x "$binary" ]; then
        echo "$target: not built in $BUILD" >"$log"
        return 1
    fi
    mkdir -p "$corpus" "$artifacts"
    cp -n "$HERE/corpus/$target/"* "$corpus/" 2>/dev/null
    # -rss_limit_mb: the image pass keeps a 5 MiB buffer; well below it anything else is a leak.
    nice -n 10 "$binary" "$corpus" -max_total_time="$SECONDS_EACH" -print_final_stats=1 \
        -rss_limit_mb=2048 -timeout=10 -artifact_prefix="$artifacts/" >"$log" 2>&1
}

summary() {
    local target=$1
    local log="$WORK/$target.log"
    local status=$2
    local last execs rate cov ft corpus
    last=$(grep -E '^#[0-9]+' "$log" | tail -1)
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    cov=$(echo "$last" | sed -n 's/.* cov: \([0-9]*\).*/\1/p')
    ft=$(echo "$last" | sed -n 's/.* ft: \([0-9]*\).*/\1/p')
    corpus=$(find "$WORK/$target" -type f | wc -l)
    printf '%-20s %-8s execs=%-10s execs/s=%-7s cov=%-6s ft=%-6s corpus=%s\n' "$target" \
        "$([ "$status" -eq 0 ] && echo ok || echo FOUND)" "${execs:-?}" "${rate:-?}" \
        "${cov:-?}" "${ft:-?}" "$corpus"
    echo "    last: $last"
    if [ "$status" -ne 0 ]; then
        grep -E 'ERROR|SUMMARY|Test unit written' "$log" | head -5 | sed 's/^/    /'
    fi
}

declare -A STATUS
pending=("${TARGETS[@]}")
while [ ${#pending[@]} -gt 0 ]; do
    batch=("${pending[@]:0:$JOBS}")
    pending=("${pending[@]:$JOBS}")
    declare -A PIDS=()
    for target in "${batch[@]}"; do
        run_one "$target" &
        PIDS[$target]=$!
    done
    for target in "${batch[@]}"; do
        wait "${PIDS[$target]}"
        STATUS[$target]=$?
    done
    unset PIDS
done

failed=0
for target in "${TARGETS[@]}"; do
    summary "$target" "${STATUS[$target]}"
    [ "${STATUS[$target]}" -ne 0 ] && failed=1
done
exit $failed
