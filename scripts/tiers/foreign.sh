#!/usr/bin/env bash
# The foreign-kernel tier: the kernel tier's scenarios that touch the NAND
# driver, on Debian's own 6.1 kernels of the boards' architectures (arm64,
# armhf and big-endian s390x) in QEMU guests (scripts/qemu/vdforeign), with
# the store, the example, the tool and the test clients cross-built; the
# probe against the flash emulator; and the copies each architecture writes
# loaded by each other one. Builds in $VD_BUILD_DIR/foreign/ (native/: the
# world, unless scripts/test.sh's normal build holds it, and the probe for
# the emulator's side; <target>/: the cross builds,
# their roots and the guests' runs; guest/: the guest pieces, kept between
# runs), runs VD_JOBS guests at a time and prints a table of scenarios by
# architecture with each guest's time. Anything missing fails the tier.
#
#   bash scripts/tiers/foreign.sh [TARGET...]     (aarch64, armhf, s390x; default: all)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
source scripts/cross-lib.sh

root=$PWD
fields=$root/tools/vendordata/vendordata.fields
base=$(realpath -m "${VD_BUILD_DIR:-build}")/foreign
export VD_GUEST_CACHE=$base/guest

# --probe-guest ARCH PROGRAMS DIR OPTIONS...: the probe in a guest, for compare-probe.sh
if [[ ${1:-} == --probe-guest ]]; then
    exec scripts/qemu/vdforeign run "$2" --programs "$3" --dir "$4" "${@:5}" -- \
        tests/kernel/foreign-guest.sh probe "$fields"
fi

targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(aarch64 armhf s390x)
for t in "${targets[@]}"; do
    [[ -n ${triplet[$t]:-} ]] || { echo "foreign.sh: unknown target $t" >&2; exit 2; }
done
mapfile -t tier_packages <scripts/qemu/foreign-packages
vd_install_packages "${tier_packages[@]}"
vd_check_world

start=$SECONDS
top=$base
mkdir -p "$base"
vd_with_apt_lock add_foreign_architectures "${targets[@]}"

# the emulator's side of the probe
native_targets=(vendordata vdworld vdflashd vdprocd vdflashctl)
native_main=$(vd_reusable_tree "${native_targets[@]}") || native_main=$base/native/main
build_native() {
    if [[ $native_main == "$base/native/main" ]]; then
        cmake -S . -B "$native_main" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVD_BUILD_BENCHMARKS=OFF >/dev/null
        cmake --build "$native_main" -j "$build_jobs" --target "${native_targets[@]}" >/dev/null
    fi
    cmake -S tests/kernel -B "$base/native/tier" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DVD_MAIN_BUILD="$native_main" >/dev/null
    cmake --build "$base/native/tier" -j "$build_jobs" --target vd_mtd_probe >/dev/null
}

# Copies PROGRAM... into DIR/bin and every library they load (and the loader)
# into DIR/lib, found in the build, the target's root and the cross compiler's folder.
collect_programs() {
    local t=$1 dir=$2 build=$3
    shift 3
    local search=("$build/sdk/services/plfctrl/vendordata" "$top/$t/sysroot/usr/lib/${triplet[$t]}"
                  "$top/$t/sysroot/usr/lib/${triplet[$t]}/android" "/usr/${triplet[$t]}/lib")
    rm -rf "$dir"
    mkdir -p "$dir/bin" "$dir/lib"
    cp "$@" "$dir/bin/"
    local wanted=() file name loader
    loader=$(readelf -l "$1" | sed -n 's|.*Requesting program interpreter: /lib/\(.*\)]|\1|p')
    wanted+=("$loader")
    for file in "$@"; do
        # shellcheck disable=SC2207 # library names have no spaces
        wanted+=($(readelf -d "$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'))
    done
    while [[ ${#wanted[@]} -gt 0 ]]; do
        name=${wanted[0]}
        wanted=("${wanted[@]:1}")
        [[ -e $dir/lib/$name ]] && continue
        local found=''
        for file in "${search[@]}"; do
            [[ -e $file/$name ]] && { found=$file/$name; break; }
        done
        [[ -n $found ]] || { echo "foreign.sh: $t: no library $name" >&2; return 1; }
        cp -L "$found" "$dir/lib/$name"
        # shellcheck disable=SC2207
        wanted+=($(readelf -d "$found" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'))
    done
}

# The store, the example, the tool and the test clients for target T.
build_target() {
    local t=$1 dir=$top/$1
    local toolchain=$root/cmake/toolchains/$t.cmake
    cmake -S . -B "$dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVD_BUILD_TESTS=OFF \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVD_CROSS_SYSROOT="$dir/sysroot" >/dev/null
    cmake --build "$dir/build" -j "$build_jobs" --target vendordata vd_example vendordata_tool >/dev/null
    cmake -S tests/kernel -B "$dir/clients" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DVD_CROSS_SYSROOT="$dir/sysroot" -DVD_MAIN_BUILD="$dir/build" >/dev/null
    cmake --build "$dir/clients" -j "$build_jobs" >/dev/null
    collect_programs "$t" "$dir/programs" "$dir/build" "$dir/build/examples/vd_example" "$dir/build/bin/vendordata" \
        "$dir/clients/vd_kernel_client" "$dir/clients/vd_mtd_probe"
    scripts/qemu/vdforeign build "${debian_arch[$t]}"
}

# the builds side by side share VD_JOBS
build_jobs=$((VD_JOBS / (${#targets[@]} + 1)))
[[ $build_jobs -ge 1 ]] || build_jobs=1
build_log=$base/native.build.log
: >"$build_log"
declare -A pids=()
build_native >>"$build_log" 2>&1 &
pids[native]=$!
for t in "${targets[@]}"; do
    build_target "$t" >"$base/$t.build.log" 2>&1 &
    pids[$t]=$!
done
for job in "${!pids[@]}"; do
    if ! wait "${pids[$job]}"; then
        echo "foreign tier: building $job failed:" >&2
        cat "$base/$job.build.log" >&2
        # the other builds would go on writing into the folders of the next run
        kill "${pids[@]}" 2>/dev/null || true
        wait
        exit 1
    fi
done
built=$SECONDS

scenarios=(example_nand example_nand_bad_first_block discovery_and_geometry tool_nand_bad_first_block
           weak_block_commit weak_page_commit ecc_twice_programmed ecc_grave_page lock_two_processes
           chunk_two_processes probe copy_write)

# Scenarios an architecture cannot run, and why.
declare -A skips=(
    [s390x.chunk_two_processes]="the s390x kernel refuses every mapping of /dev/mem (mmap: EPERM, in its RAM and in the memory mem= keeps from it; the store: \"can't map vendordata chunk memory\"), and the chunk is such a mapping"
)

# One guest's job, "TARGET SCENARIO [FROM]": its output in TARGET/runs/SCENARIO.log,
# its status and seconds in TARGET/results/SCENARIO.
run_job() {
    local t=$1 scenario=$2 from=${3:-} dir=$top/$1 arch=${debian_arch[$1]}
    local key=$scenario${from:+_from_$from} began=$SECONDS status=0
    mkdir -p "$dir/runs" "$dir/results"
    local skip=${skips[$t.$scenario]:-}
    if [[ -n $skip ]]; then
        echo "SKIP ($scenario on $t): $skip" >"$dir/runs/$key.log"
        echo "77 0" >"$dir/results/$key"
        return
    fi
    case $scenario in
    probe)
        tests/kernel/compare-probe.sh "$native_main" "$base/native/tier" "$dir/runs/probe" \
            "$0" --probe-guest "$arch" "$dir/programs" "$dir/runs/probe/guest" ;;
    copy_write)
        scripts/qemu/vdforeign run "$arch" --programs "$dir/programs" --dir "$dir/runs/copy_write" \
            --image "$base/factory.bin" -- tests/kernel/foreign-guest.sh copy_write "$fields" ;;
    copy_read)
        local copies=$top/$from/runs/copy_write
        scripts/qemu/vdforeign run "$arch" --programs "$dir/programs" --dir "$dir/runs/$key" \
            --load "vendordata=$copies/vendordata.img" --load "vd_restore=$copies/vd_restore.img" -- \
            tests/kernel/foreign-guest.sh copy_read "$fields" "$copies/image.hex" ;;
    *)
        VD_FOREIGN_ARCH=$arch bash tests/kernel/scenarios.sh "$scenario" "$dir/build" "$dir" ;;
    esac >"$dir/runs/$key.log" 2>&1 || status=$?
    echo "$status $((SECONDS - began))" >"$dir/results/$key"
}

# The factory image: no settings, only the validity marker at bytes 124..127.
{ head -c 124 /dev/zero; printf 'VD \177'; head -c $((2048 - 128)) /dev/zero; } >"$base/factory.bin"
for t in "${targets[@]}"; do
    rm -rf "$top/$t/results" "$top/$t/runs"
done

# runs "TARGET SCENARIO [FROM]" lines, VD_JOBS at a time
run_jobs() {
    local line
    while read -r line; do
        while [[ $(jobs -rp | wc -l) -ge $VD_JOBS ]]; do
            wait -n || true
        done
        # shellcheck disable=SC2086 # the line's words
        run_job $line &
    done
    wait
}
for t in "${targets[@]}"; do
    for scenario in "${scenarios[@]}"; do
        echo "$t $scenario"
    done
done | run_jobs
for t in "${targets[@]}"; do
    for from in "${targets[@]}"; do
        [[ $from == "$t" ]] || echo "$t copy_read $from"
    done
done | run_jobs

# the table: scenario by target, "passed"/"skipped"/"FAILED" and the guest's seconds
status=0
keys=("${scenarios[@]}")
for from in "${targets[@]}"; do
    keys+=("copy_read_from_$from")
done
printf '%-32s' scenario
printf ' %-16s' "${targets[@]}"
echo
for key in "${keys[@]}"; do
    printf '%-32s' "$key"
    for t in "${targets[@]}"; do
        result=$top/$t/results/$key
        if [[ $key == "copy_read_from_$t" ]]; then
            cell=-
        elif [[ ! -f $result ]]; then
            cell='NOT RUN'
            status=1
        else
            read -r rc seconds <"$result"
            case $rc in
            0) cell="passed ${seconds}s" ;;
            77) cell="skipped" ;;
            *) cell="FAILED ${seconds}s"; status=1 ;;
            esac
        fi
        printf ' %-16s' "$cell"
    done
    echo
done
for t in "${targets[@]}"; do
    for key in "${keys[@]}"; do
        result=$top/$t/results/$key
        if [[ -f $result ]] && read -r rc _ <"$result" && [[ $rc != 0 && $rc != 77 ]]; then
            echo "=== $t $key failed:"
            cat "$top/$t/runs/$key.log"
        fi
    done
done
grep -h '^SKIP' "$top"/*/runs/*.log || true
echo "foreign tier: $((built - start)) s to build, $((SECONDS - built)) s of guests ($VD_JOBS at a time)"
exit $status
