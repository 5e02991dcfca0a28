#!/usr/bin/env bash
# The kernel tier: the store's scenarios on Debian's own Linux kernel in QEMU
# guests, on the real MTD (nandsim) and MMC drivers, and the probe that
# compares the flash emulator with the kernel's MTD driver (tests/kernel/).
# Installs its packages (scripts/qemu/packages) with the project's own, builds
# what it needs in $VD_BUILD_DIR/kernel/ (main/: the library, the example
# client and the world, unless scripts/test.sh's normal build holds them; guest/: the guest pieces, kept between runs; tier/:
# the probe, the client and the tests) and runs the tests VD_JOBS at a time,
# one guest each. Anything missing fails the tier; nothing is skipped.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh

mapfile -t tier_packages <scripts/qemu/packages
VD_PACKAGES+=("${tier_packages[@]}")
vd_install_packages
vd_check_world

start=$SECONDS
base=$(realpath -m "${VD_BUILD_DIR:-build}")/kernel
main=$(vd_main_tree "$base/main" vendordata vd_example vendordata_tool vdworld vdflashd vdprocd vdflashctl)

export VD_GUEST_CACHE=$base/guest
scripts/qemu/vdguest build

cmake -S tests/kernel -B "$base/tier" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVD_WERROR="$VD_WERROR" -DVD_MAIN_BUILD="$main" >/dev/null
cmake --build "$base/tier" -j "$VD_JOBS" >/dev/null
built=$SECONDS

status=0
ctest --test-dir "$base/tier" --output-on-failure -j "$VD_JOBS" || status=1
echo "kernel tier: $((built - start)) s to build, $((SECONDS - built)) s of guests ($VD_JOBS at a time)"
exit $status
