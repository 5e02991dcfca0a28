#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them inside an emulated device world.
# Arguments are passed to the benchmark program (e.g. --benchmark_filter=Read).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${VD_BENCH_BUILD:-$here/build-bench}
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target vendordata_bench vdworld vdflashd >/dev/null
exec "$build/bin/vdworld" -- "$build/benchmarks/vendordata_bench" "$@"
