#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them in emulated device worlds with
# the flash timing model on: the in-process paths (Google Benchmark) and the
# whole-process comparisons (vdbench_process), then writes the table and the
# plot into benchmarks/results/ (the table also into README.md's Speed
# section) and ends with the table and one line per target, met or not.
# Standard output may be a file: every part of the report appends to it.
# Works on a fresh Debian 12 machine too: run as root, it installs what is
# missing.
#
#   VD_BENCH_BUILD=DIR     build directory (default build-bench)
#   VD_BENCH_OUT=DIR       where table.md and plot.svg go (default benchmarks/results)
#   VD_BENCH_REPS=N        in-process repetitions, interleaved (default 9)
#   VD_BENCH_ROUNDS=N      whole-process rounds (default 401; the contention's
#                          rounds are a twentieth of them)
#   VD_JOBS=N              build jobs (default: one per core)
#   VD_BENCH_CPUS=LIST     taskset CPU list for the worlds (default: one CPU, the last
#                          this script may use; "all": no pinning)
# Arguments go to the Google Benchmark program (e.g. --benchmark_filter=Read).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
VD_PACKAGES+=(gnuplot-nox libubootenv-tool python3)

vd_install_packages
vd_check_world

build=${VD_BENCH_BUILD:-build-bench}
out=${VD_BENCH_OUT:-benchmarks/results}
raw=$build/results
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "$VD_JOBS" --target vdworld vdflashd vdprocd vdflashctl \
    vendordata_bench vdbench_process vdbench_first_call vdbench_first_call_static vdbench_peak_exec vdbench_floor vdbench_floor_loaded vdbench_floor_bare vdbench_chrdev_shim >/dev/null
mkdir -p "$raw" "$out"

# The library as it was before a first write started the store in its
# commit's hold, from the repository's history (a tree without it skips the
# comparison): the fresh write's target is against it, in the same run.
before_rev=7b26815
before=$build/before
unset VD_BENCH_BEFORE_LIB
if git rev-parse -q --verify "$before_rev^{commit}" >/dev/null 2>&1; then
    rm -rf "$before/src"
    mkdir -p "$before/src"
    git archive "$before_rev" | tar -x -C "$before/src"
    cmake -S "$before/src" -B "$before/build" -DCMAKE_BUILD_TYPE=Release -DVD_BUILD_TESTS=OFF \
        -DVD_BUILD_TOOL=OFF -DVD_BUILD_BENCHMARKS=OFF >/dev/null
    cmake --build "$before/build" -j "$VD_JOBS" --target vendordata >/dev/null
    export VD_BENCH_BEFORE_LIB=$PWD/$before/build/sdk/services/plfctrl/vendordata
    export VD_BENCH_LIB=$PWD/$build/sdk/services/plfctrl/vendordata
fi

# One CPU by default: a request to the emulated flash is a round trip to its
# daemon, which on one CPU is a switch between two processes, as a device's
# driver runs in its caller's own system call; across CPUs every request
# wakes another CPU (tens of microseconds on a virtual machine).
cpus=${VD_BENCH_CPUS:-$(/usr/bin/python3 -c 'import os; print(max(os.sched_getaffinity(0)))')}
pin=()
if [[ $cpus != all ]]; then
    pin=(taskset -c "$cpus")
fi
echo "$cpus" >"$raw/cpus"
color=false
if [[ -t 1 && -z ${NO_COLOR:-} ]]; then
    color=true
fi

# the machine's load beside the figures: a shared machine spreads them widely
cut -d' ' -f1-3 /proc/loadavg >"$raw/loadavg"
echo "=== in-process benchmarks"
"${pin[@]}" "$build/bin/vdworld" --quiet -- "$build/benchmarks/vendordata_bench" \
    --benchmark_repetitions="${VD_BENCH_REPS:-9}" --benchmark_enable_random_interleaving=true \
    --benchmark_display_aggregates_only=true \
    --benchmark_color="$color" --benchmark_out="$raw/inprocess.json" --benchmark_out_format=json "$@"
echo "=== whole processes"
"${pin[@]}" "$build/bin/vdworld" --quiet -- "$build/bin/vdbench_process" "${VD_BENCH_ROUNDS:-401}" "$raw/process.tsv"

cut -d' ' -f1-3 /proc/loadavg >>"$raw/loadavg"

# the README shows the project's own results, not those of a run elsewhere
readme=()
if [[ -z ${VD_BENCH_OUT:-} ]]; then
    readme=(README.md)
fi
/usr/bin/python3 benchmarks/report.py "$raw" "$out" "${readme[@]}" >"$raw/targets"
echo "=== $out/table.md ($out/plot.svg)"
cat "$out/table.md"
echo "=== targets"
cat "$raw/targets"
