#!/bin/sh
# Runs the benchmarks of a build configured with -DVELKOR_BUILD_BENCH=ON (a Release build gives
# the meaningful figures) and prints one table: engine hot paths, the offline image pass against
# srec_cat, end-to-end flashes against velkor-sim, parallel flashes of 16 and 32 simulated
# devices, a station of 16 slots and the cost of its record per unit. Takes about six minutes.
# Usage: bench/run_bench.sh BUILD_DIR [--quick]
set -eu

usage() {
    echo "usage: $0 BUILD_DIR [--quick]" >&2
    exit 2
}

main() {
    [ $# -ge 1 ] || usage
    build="$1"
    shift
    for exe in bench/velkor_bench bench/bench_image bench/floor_image bench/bench_flash \
        bench/bench_records sim/velkor-sim cli/velkor; do
        if [ ! -x "$build/$exe" ]; then
            echo "$build/$exe not found: configure with -DVELKOR_BUILD_BENCH=ON and build" >&2
            exit 1
        fi
    done
    exec python3 "$(dirname "$0")/bench_report.py" "$build" "$@"
}

main "$@"
