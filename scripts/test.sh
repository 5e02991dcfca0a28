#!/usr/bin/env bash
# The whole test suite, on a fresh Debian 12 machine too: installs what is
# missing (as root), then builds and runs every test twice, in a normal build
# (build/) and in an AddressSanitizer + UndefinedBehaviorSanitizer build
# (build-asan/), then runs the slow tiers (scripts/tiers/*.sh) side by side.
# Exits non-zero on any failure. VD_BUILD_DIR=DIR builds in DIR and DIR-asan
# instead; VD_QUICK=1 skips the slow tiers for a quick local run; VD_JOBS=N
# runs N jobs at once (default: one per core). Every build it makes, the
# tiers' too, turns warnings into errors (VD_WERROR=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
export VD_WERROR=ON
source scripts/lib.sh

vd_install_packages
vd_check_world

# The run goes on in a pid and mount namespace of its own, with its own /proc:
# the closing checks below then see only this run's daemons and mounts, never
# those of other worlds on the machine; the namespace dies with this script.
if [[ -z ${VD_TEST_OWN_NAMESPACE:-} ]]; then
    VD_TEST_OWN_NAMESPACE=1 exec unshare --pid --mount --propagation private --mount-proc --kill-child \
        bash "$PWD/scripts/test.sh" "$@"
fi

status=0
failures=()
# each part's wall time and CPU time (user + system, of all its processes),
# "part<TAB>seconds<TAB>CPU seconds", for the table at the end
times=()
run_start=$SECONDS
cpu_record=$(mktemp)
trap 'rm -f "$cpu_record"' EXIT

# ms_of XmY.YYYs: milliseconds
ms_of() {
    [[ $1 =~ ^([0-9]+)m([0-9]+)\.([0-9]{3})s$ ]] &&
        echo $(((BASH_REMATCH[1] * 60 + 10#${BASH_REMATCH[2]}) * 1000 + 10#${BASH_REMATCH[3]}))
}
# times_cpu FILE: the CPU seconds of the children in a record of `times`
times_cpu() {
    local user system
    { read -r _ _; read -r user system; } <"$1" || return 1
    echo $((($(ms_of "$user") + $(ms_of "$system") + 500) / 1000))
}
# children_cpu: cpu_now, the CPU seconds of this shell's children that have
# ended (called as is: `times` in a subshell would count none of them)
children_cpu() {
    times >"$cpu_record"
    cpu_now=$(times_cpu "$cpu_record")
}

run_suite() {
    local dir=$1 started=$SECONDS cpu
    shift
    children_cpu
    cpu=$cpu_now
    echo "=== $dir: build"
    vd_build "$dir" "$@"
    children_cpu
    times+=("$dir: build	$((SECONDS - started))	$((cpu_now - cpu))")
    started=$SECONDS cpu=$cpu_now
    echo "=== $dir: test"
    if ! ctest --test-dir "$dir" --output-on-failure -j "$VD_JOBS"; then
        status=1
        failures+=("$dir: $(failed_tests "$dir/Testing/Temporary/LastTestsFailed.log")")
    fi
    children_cpu
    times+=("$dir: tests	$((SECONDS - started))	$((cpu_now - cpu))")
}

# the names in ctest's list of failed tests ("N:name" lines), on one line
failed_tests() {
    { cut -d: -f2- "$1" 2>/dev/null || true; } | tr '\n' ' '
}

dir=${VD_BUILD_DIR:-build}
run_suite "$dir" -DVD_SANITIZE=OFF
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 run_suite "$dir-asan" -DVD_SANITIZE=ON

# Slow tiers: each scripts/tiers/NAME.sh installs what it needs, runs on its
# own and exits non-zero on failure; they run side by side, each into a log
# that is printed whole when it ends.
if [[ -z ${VD_QUICK:-} ]]; then
    logs=$dir-tiers
    mkdir -p "$logs"
    declare -A tier_pids=()
    # the longest first, then any other; the tiers that only build and run
    # in-process tests yield the processors to those whose guests and tests
    # keep time, on a machine with fewer processors than work
    tiers=()
    for name in powercut cross foreign fuzz kernel release debian tsan; do
        [[ -e scripts/tiers/$name.sh ]] && tiers+=("scripts/tiers/$name.sh")
    done
    for tier in scripts/tiers/*.sh; do
        [[ -e $tier && " ${tiers[*]} " != *" $tier "* ]] && tiers+=("$tier")
    done
    for tier in "${tiers[@]}"; do
        name=$(basename "$tier" .sh)
        niceness=0
        [[ $name == release || $name == debian ]] && niceness=10
        echo "=== tier $name: started"
        # the tier's wall and CPU time, written as it ends (the waits below go in any order)
        (
            started=$SECONDS
            tier_status=0
            VD_BUILD_DIR=$dir nice -n "$niceness" bash "$tier" >"$logs/$name.log" 2>&1 || tier_status=$?
            echo $((SECONDS - started)) >"$logs/$name.seconds"
            times >"$logs/$name.times"
            exit $tier_status
        ) &
        tier_pids[$name]=$!
    done
    for name in "${!tier_pids[@]}"; do
        if wait "${tier_pids[$name]}"; then result=passed; else result=FAILED; status=1; fi
        times+=("tier $name	$(cat "$logs/$name.seconds" 2>/dev/null || echo '?')	$(times_cpu "$logs/$name.times" 2>/dev/null || echo '?')")
        echo "=== tier $name: $result"
        cat "$logs/$name.log"
        if [[ $result == FAILED ]]; then
            # the tests named in the log's lists of failed tests
            failures+=("tier $name: $(sed -n '/^The following tests FAILED:/,/^Errors while running/s/^\s*[0-9]* - //p' \
                "$logs/$name.log" | tr '\n' ' ')")
        fi
    done
else
    echo "=== slow tiers skipped (VD_QUICK)"
fi

# Worlds end with their command: none of this run's may leave a mount or a
# daemon behind.
if grep -q vdflash /proc/mounts; then
    echo "a world of this run left a flash mount behind" >&2
    failures+=("a flash mount left behind")
    status=1
fi
if pgrep -x vdflashd >/dev/null; then
    echo "a world of this run left a flash daemon running" >&2
    failures+=("a flash daemon left running")
    status=1
fi

# where the time went: every log ends with it
echo "=== wall time and CPU time ($(nproc) CPUs, VD_JOBS=$VD_JOBS)"
children_cpu
times+=("the whole run	$((SECONDS - run_start))	$cpu_now")
printf '  %-28s %6s %8s\n' part wall CPU
for entry in "${times[@]}"; do
    IFS=$'\t' read -r part wall cpu <<<"$entry"
    printf '  %-28s %6s s %6s s\n' "$part" "$wall" "$cpu"
done

if [ $status -eq 0 ]; then
    echo "=== all tests passed"
else
    # the end of the output names every failure, however long the rest
    echo "=== FAILED"
    for failure in "${failures[@]}"; do
        echo "  $failure"
    done
fi
exit $status
