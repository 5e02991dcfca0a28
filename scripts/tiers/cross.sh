#!/usr/bin/env bash
# Cross builds for the boards' processors: 64-bit ARM (aarch64), 32-bit ARM
# (armhf) and a big-endian one (s390x), each with Debian's cross compiler and
# cmake/toolchains/<target>.cmake, its test programs run under qemu-user. The
# world's daemons run natively (from the native build, $VD_BUILD_DIR) and the
# cross-built test programs inside it, under the emulator. The targets build
# and run side by side, each in $VD_BUILD_DIR-cross/<target>.
#
#   bash scripts/tiers/cross.sh [TARGET...]     (as root; default: all three)
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh

source scripts/cross-lib.sh
targets=("$@")
[[ ${#targets[@]} -gt 0 ]] || targets=(aarch64 armhf s390x)

native=${VD_BUILD_DIR:-build}
top=$native-cross
packages=(qemu-user-static)
for t in "${targets[@]}"; do
    [[ -n ${triplet[$t]:-} ]] || { echo "cross.sh: unknown target $t" >&2; exit 2; }
    packages+=("g++-${triplet[$t]}")
done
vd_install_packages "${packages[@]}"
vd_check_world
# the native world; test.sh has built it already, a run of this tier alone builds it
[[ -x $native/bin/vdworld ]] || vd_build "$native"

cross_target() {
    local t=$1 dir=$top/$1
    local start=$SECONDS
    # optimised as the normal build, without debug information: it changes
    # nothing the tests run and is up to a third of a cross compile's time
    cmake -S . -B "$dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVD_WERROR="$VD_WERROR" \
        -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$t.cmake" -DVD_CROSS_SYSROOT="$dir/sysroot" \
        -DVD_WORLD_BIN_DIR="$(realpath "$native/bin")"
    cmake --build "$dir/build" -j "$VD_JOBS"
    ctest --test-dir "$dir/build" --output-on-failure -j "$VD_JOBS"
    echo "=== cross $t: built and tested in $((SECONDS - start)) s"
}

vd_with_apt_lock add_foreign_architectures "${targets[@]}"

mkdir -p "$top"
declare -A pids=()
for t in "${targets[@]}"; do
    cross_target "$t" >"$top/$t.log" 2>&1 &
    pids[$t]=$!
done
status=0
for t in "${targets[@]}"; do
    if wait "${pids[$t]}"; then result=passed; else result=FAILED; status=1; fi
    echo "=== cross $t: $result"
    cat "$top/$t.log"
done
exit $status
