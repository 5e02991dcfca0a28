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

declare -A triplet=([aarch64]=aarch64-linux-gnu [armhf]=arm-linux-gnueabihf [s390x]=s390x-linux-gnu)
declare -A debian_arch=([aarch64]=arm64 [armhf]=armhf [s390x]=s390x)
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

# The target's root: its own liblog, zlib and googletest (and the header-only
# CLI11) from Debian's packages for its architecture, unpacked into a folder
# of the build (dpkg's own state is left alone but for the foreign
# architecture that apt needs to fetch them).
unpack_target_packages() {
    local arch=$1 triplet=$2 sysroot=$3
    rm -rf "$sysroot" "$sysroot.debs"
    mkdir -p "$sysroot.debs"
    (cd "$sysroot.debs" && apt-get download -q "android-liblog:$arch" "android-liblog-dev:$arch" "libgtest-dev:$arch" \
        "zlib1g:$arch" "zlib1g-dev:$arch" libcli11-dev)
    for deb in "$sysroot.debs"/*.deb; do
        dpkg-deb -x "$deb" "$sysroot"
    done
    # zlib's library lies in /lib, which becomes the link below: it joins
    # /usr/lib, and its development link, absolute, points beside it
    local usrlib=$sysroot/usr/lib/$triplet
    if [[ -d $sysroot/lib/$triplet ]]; then
        mv "$sysroot/lib/$triplet"/* "$usrlib/"
        rm -r "$sysroot/lib"
    fi
    for link in "$usrlib"/*.so; do
        if [[ -L $link && $(readlink "$link") == /* ]]; then
            ln -sf "$(basename "$(readlink "$link")")" "$link"
        fi
    done
    # the cross compiler's C and C++ libraries are the root's own, for qemu-user
    ln -s "/usr/$triplet/lib" "$sysroot/lib"
}

cross_target() {
    local t=$1 dir=$top/$1
    local start=$SECONDS
    cmake -S . -B "$dir/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVD_WERROR="$VD_WERROR" \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$t.cmake" -DVD_CROSS_SYSROOT="$dir/sysroot" \
        -DVD_WORLD_BIN_DIR="$(realpath "$native/bin")"
    cmake --build "$dir/build" -j "$VD_JOBS"
    ctest --test-dir "$dir/build" --output-on-failure -j "$VD_JOBS"
    echo "=== cross $t: built and tested in $((SECONDS - start)) s"
}

# apt fetches a target's packages once its architecture is known to dpkg
add_foreign_architectures() {
    local added=0
    for t in "${targets[@]}"; do
        if ! dpkg --print-foreign-architectures | grep -qx "${debian_arch[$t]}"; then
            dpkg --add-architecture "${debian_arch[$t]}"
            added=1
        fi
    done
    [[ $added -eq 0 ]] || apt-get update -q
    for t in "${targets[@]}"; do
        unpack_target_packages "${debian_arch[$t]}" "${triplet[$t]}" "$top/$t/sysroot"
    done
}
vd_with_apt_lock add_foreign_architectures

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
