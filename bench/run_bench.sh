#!/bin/sh
# Runs the benchmarks of a build configured with -DVELKOR_BUILD_BENCH=ON (a Release build gives
# the meaningful figures). Usage: bench/run_bench.sh BUILD_DIR
set -eu

usage() {
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
}

core_benchmarks() {
    bench="$1/bench/velkor_bench"
    if [ ! -x "$bench" ]; then
        echo "$bench not found: configure with -DVELKOR_BUILD_BENCH=ON and build velkor_bench" >&2
        exit 1
    fi
    echo "== engine hot paths"
    "$bench" --benchmark_counters_tabular=true
}

main() {
    [ $# -ge 1 ] || usage
    core_benchmarks "$1"
}

main "$@"
