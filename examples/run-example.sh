#!/bin/bash
# The store's main job on an emulated device, with no hardware: an example
# client (vd_example.c) starts the store on a NAND device whose primary
# partition has a bad first erase block, writes and reads typed fields, shows
# both flash copies, then finds its primary copy damaged and has it restored
# from the backup at the next start-up.
#
#   examples/run-example.sh [BUILD_DIR]   (as root; default BUILD_DIR: $VD_BUILD_DIR or build/)
#
# Lines starting with VENDORDATA are the store's log (Android's logging library
# writes them to standard error here); "write ... successfully" lines are the
# store's own report of each verified flash copy.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(realpath -m "${1:-${VD_BUILD_DIR:-$root/build}}")
cd "$root"
source scripts/lib.sh

# VD_EXAMPLE_PREBUILT=1: the targets are built already (the test suite runs the example so);
# otherwise they are built with VD_JOBS jobs (scripts/lib.sh: one per core by default);
# VD_EXAMPLE=PROGRAM runs another build of the client (the install test's).
if [[ -z ${VD_EXAMPLE_PREBUILT:-} ]]; then
    vd_install_packages
    if [[ ! -f $build/CMakeCache.txt ]]; then
        cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    fi
    echo "== building the library, the example client and the device world"
    cmake --build "$build" -j "$VD_JOBS" >/dev/null
fi
vd_check_world

# The factory image: no settings yet, only the validity marker at bytes 124..127.
image=$(mktemp)
trap 'rm -f "$image"' EXIT
head -c 124 /dev/zero >"$image"
printf 'VD \177' >>"$image"
head -c $((2048 - 128)) /dev/zero >>"$image"

export EXAMPLE="${VD_EXAMPLE:-$build/examples/vd_example}" FLASHCTL="$build/bin/vdflashctl"
"$build/bin/vdworld" --quiet \
    --nand vendordata --nand vd_restore --image "$image" --bad-block vendordata:0 \
    -- bash -c '
set -e
step() { printf "\n== %s\n" "$*"; }
erase_block=$(cat /sys/class/mtd/mtd0/erasesize)
# the validity marker of each copy, straight from the devices (primary in block 1)
markers() {
    printf "  marker bytes 124..127: vendordata %s, vd_restore %s\n" \
        "$(od -An -tx1 -j $((erase_block + 124)) -N4 /dev/mtd0)" "$(od -An -tx1 -j 124 -N4 /dev/mtd1)"
}

step "the emulated device: two MTD partitions, the factory image in both, block 0 of vendordata bad"
cat /proc/mtd

step "a client starts the store and writes three fields"
"$EXAMPLE" write

step "the primary copy is damaged: its first page reads back as zeros"
dd if=/dev/zero of=/dev/mtd0 bs=2048 count=1 seek=$((erase_block / 2048)) conv=notrunc status=none
markers
"$FLASHCTL" clear-ops >/dev/null

step "a new client process starts the store: the backup is loaded and the primary rewritten from it"
"$EXAMPLE" check

step "what the start-up erased and wrote on vendordata: the repair, in block 1 behind the bad block"
"$FLASHCTL" ops mtd0 | awk '\''$2 == "erase" || $2 == "write" { printf "  %s %s at 0x%x, %d bytes\n", $1, $2, $3, $4 }'\''
markers
'
