#!/usr/bin/env bash
# Fuzzing tier: builds every fuzz target (fuzz/) with clang, libFuzzer and the
# address and undefined-behaviour sanitizers, then runs each for
# VD_FUZZ_SECONDS (60; the history target, whose findings lie several steps
# deep, VD_FUZZ_HISTORY_SECONDS, 300, and first), the store's targets inside a world of their own,
# VD_FUZZ_JOBS (half the cores, at most one per target) at a time, starting
# from its seed corpus and regression inputs. Any finding fails the tier; its input is left in
# $VD_BUILD_DIR/tier-fuzz/findings/ (copy it to fuzz/regressions/<target>/
# once mended). Each target's executions and result are printed at the end.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh

VD_PACKAGES+=(clang libclang-rt-dev)
vd_install_packages
vd_check_world

base=${VD_BUILD_DIR:-build}
dir=$base/tier-fuzz
seconds=${VD_FUZZ_SECONDS:-60}
history_seconds=${VD_FUZZ_HISTORY_SECONDS:-300}
# seconds_for NAME: how long the target runs
seconds_for() { if [[ $1 == histories ]]; then echo "$history_seconds"; else echo "$seconds"; fi; }
world_targets=(histories mtd_table emmc_keys block_names cmdline copy_load typed_access tool_commands chunk_setup lock_path block_retirement) # write the world's files
targets=("${world_targets[@]}" copy_trailer field_map set_input batch_csv)
jobs=${VD_FUZZ_JOBS:-$(( $(nproc) / 2 ))}
(( jobs < 1 )) && jobs=1
(( jobs > ${#targets[@]} )) && jobs=${#targets[@]}

# the world's programs come from the normal build
[[ -f $base/CMakeCache.txt ]] || cmake -S . -B "$base" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVD_WERROR="$VD_WERROR"
cmake --build "$base" -j "$VD_JOBS" --target vdworld vdflashd vdprocd
CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVD_WERROR="$VD_WERROR" \
    -DVD_FUZZ=ON -DVD_SANITIZE=ON -DVD_BUILD_TESTS=OFF
cmake --build "$dir" -j "$VD_JOBS" --target "${targets[@]/#/fuzz_}"

root=$(pwd)
rm -rf "$dir/findings" "$dir/logs"
mkdir -p "$dir/findings" "$dir/logs"

# run_target NAME: one target in a world of its own; new inputs go to a
# working corpus in the build directory, never to the repository
run_target() {
    local name=$1 work=$root/$dir/corpus/$1
    local inputs=("$root/fuzz/corpus/$name")
    [[ -d $root/fuzz/regressions/$name ]] && inputs+=("$root/fuzz/regressions/$name")
    local max_len=8192
    [[ $name == emmc_keys ]] && max_len=262144 # keys beyond the first 64 KiB read
    local lengths=()
    # a history's faults come several steps after its cause: long inputs from the start
    [[ $name == histories ]] && max_len=512 && lengths=(-len_control=0)
    local world=("$base/bin/vdworld" --quiet --)
    [[ " ${world_targets[*]} " == *" $name "* ]] || world=()
    mkdir -p "$work"
    "${world[@]}" "$root/$dir/fuzz/fuzz_$name" "$work" "${inputs[@]}" \
        -max_total_time="$(seconds_for "$name")" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len" "${lengths[@]}" \
        -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$root/$dir/findings/$name-" \
        >"$dir/logs/$name.log" 2>&1
}

status=0
running=0
declare -A pids=()
for name in "${targets[@]}"; do
    if (( running >= jobs )); then
        wait -n || true
        running=$((running - 1))
    fi
    run_target "$name" &
    pids[$name]=$!
    running=$((running + 1))
done

for name in "${targets[@]}"; do
    if wait "${pids[$name]}"; then result=clean; else result=FINDING; status=1; fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/logs/$name.log")
    echo "fuzz $name: ${runs:-?} executions in $(seconds_for "$name") s: $result"
    if [[ $result != clean ]]; then
        grep -E 'ERROR|property broken|SUMMARY|Test unit written' "$dir/logs/$name.log" | head -20
    fi
done
exit $status
